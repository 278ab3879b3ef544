#include "util/time.h"

#include <fmt/format.h>

#include <ctime>

namespace tessaryn {

std::string format_utc(SystemTime t, const char* pattern) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[128];
  std::size_t n = std::strftime(buf, sizeof buf, pattern, &tm);
  return std::string(buf, n);
}

std::string to_rfc3339(SystemTime t) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(t - secs).count();
  std::string out = format_utc(secs, "%Y-%m-%dT%H:%M:%S");
  if (micros != 0) out += fmt::format(".{:06}", micros);
  return out + "Z";
}

}  // namespace tessaryn
