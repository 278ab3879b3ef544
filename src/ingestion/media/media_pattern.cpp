#include "ingestion/media/media_pattern.h"

#include <charconv>
#include <cstdlib>
#include <limits>
#include <memory>

namespace tessaryn::ingestion {

double parse_group_f64(std::string_view group) {
  if (group.empty()) return 0.0;
  // Only ASCII digits with an optional fraction read as a number; digits of
  // other scripts that \d also matches count as 0.
  for (char c : group) {
    if (!((c >= '0' && c <= '9') || c == '.')) return 0.0;
  }
  double v = 0.0;
  auto [ptr, ec] = std::from_chars(group.data(), group.data() + group.size(), v, std::chars_format::fixed);
  if (ec == std::errc::result_out_of_range) {
    // Too large when a non-zero digit comes before the point, else too small.
    auto point = group.find('.');
    bool large = group.substr(0, point).find_first_not_of('0') != std::string_view::npos;
    return large ? std::numeric_limits<double>::infinity() : 0.0;
  }
  if (ec != std::errc() || ptr != group.data() + group.size()) return 0.0;
  return v;
}

}  // namespace tessaryn::ingestion
