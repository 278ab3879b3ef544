// Figures of the start benchmarks: seconds or CPU seconds kept by name over
// the repeats, printed as min and median, two by two with their ratio.
#pragma once

#include <stdlib.h>
#include <algorithm>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "min_median.h"

namespace tessaryn::bench {

// The build folder whose program runs: TESSARYN_BINARY_DIR, else the
// bench's own (which the harness is then told of).
inline std::filesystem::path program_build() {
  const std::filesystem::path own = std::filesystem::canonical("/proc/self/exe").parent_path().parent_path();
  setenv("TESSARYN_BINARY_DIR", own.c_str(), 0);
  return std::getenv("TESSARYN_BINARY_DIR");
}

// A new folder for the fixtures in the temporary folder; empty when none
// could be made.
inline std::filesystem::path fixture_folder(const std::string& name) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (name + "-XXXXXX")).string();
  if (!mkdtemp(tmpl.data())) return {};
  return tmpl;
}

inline std::map<std::string, std::vector<double>>& start_figures() {
  static std::map<std::string, std::vector<double>> figures;
  return figures;
}

inline double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Figure a, then b and the ratio of their medians when b was measured too.
inline void print_pair(const std::string& a, const std::string& b) {
  auto line = [](const std::string& name, const std::vector<double>& v) {
    std::printf("  %-72s min %8.3f  median %8.3f  (n=%zu)\n", name.c_str(), *std::min_element(v.begin(), v.end()),
                median(v), v.size());
  };
  const auto& figures = start_figures();
  auto ia = figures.find(a), ib = figures.find(b);
  if (ia == figures.end()) {
    std::printf("  %-72s not measured\n", a.c_str());
    return;
  }
  line(a, ia->second);
  if (ib == figures.end()) return;
  line(b, ib->second);
  std::printf("  %-72s %.2fx\n", "ratio of medians", median(ia->second) / median(ib->second));
}

// A session of the real program with `env`, and in each repeat a start in
// either condition, which one goes first alternating; measure(session,
// condition) is false when a start did not measure. 0 when all did.
template <typename Measure>
int run_alternating(int repeats, const std::vector<std::string>& env, Measure measure) {
  e2e::Session session;
  e2e::SessionOptions options;
  options.extra_env = env;
  if (!session.start(options)) {
    std::fprintf(stderr, "no session: %s\n", session.failure().c_str());
    return 1;
  }
  int status = 0;
  for (int r = 0; r < repeats && status == 0; ++r) {
    std::fprintf(stderr, "repeat %d of %d\n", r + 1, repeats);
    for (const bool condition : {r % 2 == 0, r % 2 == 1})
      if (!measure(session, condition)) status = 1;
  }
  session.stop();
  return status;
}

}  // namespace tessaryn::bench
