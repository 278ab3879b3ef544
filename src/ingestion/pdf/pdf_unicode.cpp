#include "ingestion/pdf/pdf_unicode.h"

#include <unicode/uchar.h>

#include "util/text.h"

namespace tessaryn::ingestion {

bool is_alphanumeric(char32_t c) {
  auto cp = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
  auto type = u_charType(cp);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool is_blank(std::string_view s) { return utf8::trim(s).empty(); }

}  // namespace tessaryn::ingestion
