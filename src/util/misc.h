// Small helpers several subsystems share: ids, hashes, Base64, UTC times.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error/result.h"

namespace tessaryn {

// Random UUID v4, lowercase and hyphenated.
std::string uuid_v4();

// Lowercase hex SHA-256.
std::string sha256_hex(std::string_view bytes);
Result<std::string> sha256_file(const std::filesystem::path& path);

// Standard alphabet with "=" padding.
std::string base64_encode(std::string_view bytes);
std::optional<std::string> base64_decode(std::string_view text);

using SystemTime = std::chrono::system_clock::time_point;

// RFC 3339 in UTC ending in "Z", e.g. 2024-05-01T12:00:00.123456Z (fraction only when non-zero).
std::string to_rfc3339(SystemTime t);
// strftime-style pattern applied to the UTC time.
std::string format_utc(SystemTime t, const char* pattern);

// Reads a whole file; regular files only.
Result<std::string> read_file(const std::filesystem::path& path);

}  // namespace tessaryn
