// Removal of the debris text recognition leaves: filler text, lines mostly
// of symbols, one- and two-byte fragments, runs of dots, dashes, stars,
// white space and empty lines. Page separator lines stay untouched.
#pragma once

#include <string>
#include <string_view>

namespace tessaryn::ingestion {

std::string clean_ocr_text(std::string_view text);

}  // namespace tessaryn::ingestion
