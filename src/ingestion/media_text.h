// Text helpers of the media extraction.
#pragma once

#include <string_view>

namespace tessaryn::ingestion {

// `s` without Unicode White_Space at either end (valid UTF-8 expected; an
// invalid byte counts as not white space).
std::string_view trim_white_space(std::string_view s);

}  // namespace tessaryn::ingestion
