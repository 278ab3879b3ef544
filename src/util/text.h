// UTF-8 helpers: cutting at byte counts never splits a character.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tessaryn {

// ASCII case folding (A-Z only, whatever the process locale).
std::string ascii_lower(std::string_view s);
// Without leading and trailing ASCII white space (space, \t, \n, \v, \f, \r).
std::string_view ascii_trim(std::string_view s);

}  // namespace tessaryn

namespace tessaryn::utf8 {

bool is_continuation(unsigned char c);
// Largest index <= n that starts a character (n clamped to the size).
std::size_t floor_boundary(std::string_view s, std::size_t n);
// Smallest index >= n that starts a character.
std::size_t ceil_boundary(std::string_view s, std::size_t n);
// At most max_bytes bytes of s, cut on a character boundary.
std::string_view truncate(std::string_view s, std::size_t max_bytes);
// Length of the valid UTF-8 sequence starting at s[i]; 0 when it is invalid.
std::size_t sequence_length(std::string_view s, std::size_t i);
bool is_valid(std::string_view s);
// Invalid sequences replaced by U+FFFD.
std::string sanitize(std::string_view s);

}  // namespace tessaryn::utf8
