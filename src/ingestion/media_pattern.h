// A constant regular expression compiled once (PCRE2, UTF + UCP) and shared
// by all threads; each search uses its own match data.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace tessaryn::ingestion {

struct PatternMatch {
  std::size_t begin = 0;  // byte offsets of the whole match
  std::size_t end = 0;
  std::vector<std::string_view> groups;  // capture groups 1..n
};

class MediaPattern {
 public:
  // The pattern is a constant of the program; it must compile.
  explicit MediaPattern(const char* pattern);
  ~MediaPattern();
  MediaPattern(const MediaPattern&) = delete;
  MediaPattern& operator=(const MediaPattern&) = delete;

  // First match anywhere in `subject`, which must be valid UTF-8.
  std::optional<PatternMatch> find(std::string_view subject) const;

 private:
  void* code_;
};

// A regex digit group read as a double the way a float parser would: a text
// that is not a plain decimal number gives 0, one too large gives infinity.
double parse_group_f64(std::string_view group);

}  // namespace tessaryn::ingestion
