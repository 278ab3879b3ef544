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


}  // namespace tessaryn::ingestion
