// The least and the median of a benchmark's repeated figures.
#pragma once

#include <algorithm>
#include <utility>
#include <vector>

namespace tessaryn::bench {

// {min, median}; the median of an even count is the mean of the middle two.
inline std::pair<double, double> min_median(std::vector<double> v) {
  if (v.empty()) return {0, 0};
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return {v.front(), n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2};
}

inline double median(std::vector<double> v) { return min_median(std::move(v)).second; }

}  // namespace tessaryn::bench
