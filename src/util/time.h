// UTC times as texts.
#pragma once

#include <chrono>
#include <string>

namespace tessaryn {

using SystemTime = std::chrono::system_clock::time_point;

// RFC 3339 in UTC ending in "Z", e.g. 2024-05-01T12:00:00.123456Z (fraction only when non-zero).
std::string to_rfc3339(SystemTime t);
// strftime-style pattern applied to the UTC time.
std::string format_utc(SystemTime t, const char* pattern);

}  // namespace tessaryn
