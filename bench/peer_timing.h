// Mean wall time per iteration of a benchmark, kept by name, so a run can
// print our time beside a peer tool's as a ratio at the end.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>

namespace tessaryn::bench {

inline std::map<std::string, double>& seconds_by_name() {
  static std::map<std::string, double> seconds;
  return seconds;
}

// Runs f once per iteration and records its mean wall seconds under `name`.
template <typename F>
void timed(benchmark::State& state, const std::string& name, F f) {
  double total = 0;
  std::int64_t n = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ++n;
  }
  if (n) seconds_by_name()[name] = total / static_cast<double>(n);
}

// "a / b: 0.100 s / 0.400 s = 0.25x" when both ran.
inline void print_ratio(const std::string& a, const std::string& b) {
  auto& s = seconds_by_name();
  if (s.count(a) && s.count(b)) {
    std::printf("%s / %s: %.3f s / %.3f s = %.2fx\n", a.c_str(), b.c_str(), s[a], s[b], s[a] / s[b]);
  }
}

}  // namespace tessaryn::bench
