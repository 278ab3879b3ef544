// UTF-8 helpers: cutting at byte counts never splits a character.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tessaryn {

// ASCII case folding (A-Z only, whatever the process locale).
std::string ascii_lower(std::string_view s);
// Full Unicode lower-casing (the Kelvin sign becomes "k"); invalid UTF-8 is
// replaced by U+FFFD first.
std::string unicode_lower(std::string_view s);
// Without leading and trailing ASCII white space (space, \t, \n, \v, \f, \r).
std::string_view ascii_trim(std::string_view s);

}  // namespace tessaryn

namespace tessaryn::utf8 {

bool is_continuation(unsigned char c);
// Largest index <= n that starts a character (n clamped to the size).
std::size_t floor_boundary(std::string_view s, std::size_t n);
// At most max_bytes bytes of s, cut on a character boundary.
std::string_view truncate(std::string_view s, std::size_t max_bytes);
// Length of the valid UTF-8 sequence starting at s[i]; 0 when it is invalid.
std::size_t sequence_length(std::string_view s, std::size_t i);
bool is_valid(std::string_view s);
// Invalid sequences replaced by U+FFFD.
std::string sanitize(std::string_view s);

// How a control character (C0, DEL or C1) is written where text must stay
// on its line and carry no terminal codes: "\n", "\r", "\t", "\0" or
// "\u{1b}"; empty for every other code point.
std::string control_escape(char32_t c);
// `s` with each control character so escaped; every other byte as it is.
std::string escape_controls(std::string_view s);

// The Unicode White_Space property.
bool is_white_space(char32_t c);
// The code point starting at s[i] (i < size), advancing i past it; an
// invalid sequence reads as U+FFFD and advances by one byte.
char32_t next_code_point(std::string_view s, std::size_t& i);
// The code point ending just before s[i] (i > 0), moving i back to its start;
// an invalid byte reads as U+FFFD and moves back by one.
char32_t prev_code_point(std::string_view s, std::size_t& i);
// The same without moving: the code point ending just before s[i].
inline char32_t code_point_before(std::string_view s, std::size_t i) { return prev_code_point(s, i); }
// s without White_Space at the start, the end or both; an invalid byte is
// not white space.
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);
std::string_view trim(std::string_view s);

}  // namespace tessaryn::utf8
