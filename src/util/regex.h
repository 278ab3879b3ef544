// A compiled PCRE2 pattern (UTF + UCP), made once and shared read-only.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace tessaryn {

struct RegexMatch {
  std::size_t begin = 0;
  std::size_t end = 0;
  // Capture groups 1..n; nullopt for a group that took no part.
  std::vector<std::optional<std::string_view>> groups;
};

class Regex {
 public:
  // The pattern is a constant of the program: a pattern that does not compile aborts.
  explicit Regex(const char* pattern);
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // First match at or after `offset`.
  std::optional<RegexMatch> find(std::string_view subject, std::size_t offset = 0) const;
  // Every non-overlapping match, left to right.
  std::vector<RegexMatch> find_all(std::string_view subject) const;

 private:
  void* code_;
  unsigned group_count_ = 0;
};

}  // namespace tessaryn
