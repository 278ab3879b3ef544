// Character classes, trimming and constant patterns shared by the PDF
// extraction steps. White space is the Unicode White_Space property;
// alphanumeric is Alphabetic or a numeric general category.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace tessaryn::ingestion {

bool is_white_space(char32_t c);
bool is_alphanumeric(char32_t c);

// The code point starting at byte i, advancing i past it; an invalid byte
// reads as U+FFFD and advances by one.
char32_t next_code_point(std::string_view s, std::size_t& i);
// The code point ending just before byte i (i > 0).
char32_t code_point_before(std::string_view s, std::size_t i);

std::string_view trim_white_space(std::string_view s);
// Nothing left after trimming.
bool is_blank(std::string_view s);

struct PatternMatch {
  std::size_t begin = 0;  // byte offsets of the whole match
  std::size_t end = 0;
  std::optional<std::string_view> group1;
};

// A constant regular expression (PCRE2 with Unicode classes) compiled once
// and shared by all threads.
class ConstPattern {
 public:
  explicit ConstPattern(const char* pattern);
  ~ConstPattern();
  ConstPattern(const ConstPattern&) = delete;
  ConstPattern& operator=(const ConstPattern&) = delete;
  // The leftmost match; none for no match or a subject that is not UTF-8.
  std::optional<PatternMatch> find(std::string_view subject) const;

 private:
  void* code_;
};

}  // namespace tessaryn::ingestion
