#include "util/path_text.h"

#include <fmt/format.h>

#include "util/text.h"

namespace tessaryn {

std::string quoted_path(const std::filesystem::path& path) {
  const std::string& s = path.native();
  std::string out = "\"";
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    const std::size_t len = utf8::sequence_length(s, i);
    if (len == 0) {
      out += fmt::format("\\x{:02x}", c);
      ++i;
      continue;
    }
    if (len > 1) {
      std::size_t next = i;
      const std::string escaped = utf8::control_escape(utf8::next_code_point(s, next));
      if (escaped.empty())
        out.append(s, i, len);
      else
        out += escaped;
      i += len;
      continue;
    }
    if (c == '"') {
      out += "\\\"";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (const std::string escaped = utf8::control_escape(c); !escaped.empty()) {
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
    ++i;
  }
  out += '"';
  return out;
}

std::string path_text(const std::filesystem::path& path) { return utf8::sanitize(path.native()); }

bool has_exact_text(const std::filesystem::path& path) { return utf8::is_valid(path.native()); }

}  // namespace tessaryn
