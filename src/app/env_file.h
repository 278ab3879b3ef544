// Loads ".env" from the working directory or its nearest parent.
#pragma once

#include <filesystem>
#include <optional>

namespace tessaryn {

// The first ".env" found walking up from `start`.
std::optional<std::filesystem::path> find_env_file(const std::filesystem::path& start);

// Puts each assignment into the environment unless already set. Failures are
// silent: returns false when no file was loaded.
bool load_env_file(const std::filesystem::path& start = std::filesystem::current_path());

}  // namespace tessaryn
