// Text helpers of the capture code.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tessaryn::capture {

// Full Unicode lower-casing; invalid UTF-8 is replaced by U+FFFD first.
std::string unicode_lower(std::string_view text);

// The path between double quotes with backslashes and quotes escaped, as
// log lines show paths.
std::string quoted_path(const std::filesystem::path& path);

}  // namespace tessaryn::capture
