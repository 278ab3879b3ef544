// Path texts for log lines and for the page. Paths stay bytes everywhere
// else: a name that is not UTF-8 is only ever shown lossily.
#pragma once

#include <filesystem>
#include <string>

namespace tessaryn {

// Between double quotes, with backslashes, quotes and control characters
// escaped and bytes that are not UTF-8 written as \xNN: "/a/b \"c\".txt".
std::string quoted_path(const std::filesystem::path& path);

// UTF-8 with every invalid sequence replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

// True when the path's bytes are valid UTF-8, so its text names it exactly.
bool has_exact_text(const std::filesystem::path& path);

}  // namespace tessaryn
