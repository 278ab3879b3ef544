#include "capture/text.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "util/text.h"

namespace tessaryn::capture {

std::string unicode_lower(std::string_view text) {
  std::string clean = utf8::sanitize(text);
  icu::UnicodeString u =
      icu::UnicodeString::fromUTF8(icu::StringPiece(clean.data(), static_cast<int32_t>(clean.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string quoted_path(const std::filesystem::path& path) {
  std::string out = "\"";
  for (char c : utf8::sanitize(path.string())) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

}  // namespace tessaryn::capture
