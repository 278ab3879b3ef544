// Character classes shared by the PDF extraction steps: alphanumeric is
// Alphabetic or a numeric general category. White space and decoding are
// util/text.h's.
#pragma once

#include <string_view>

namespace tessaryn::ingestion {

bool is_alphanumeric(char32_t c);

// Nothing left after trimming Unicode white space.
bool is_blank(std::string_view s);

}  // namespace tessaryn::ingestion
