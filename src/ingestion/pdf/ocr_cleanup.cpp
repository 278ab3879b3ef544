#include "ingestion/pdf/ocr_cleanup.h"

#include <vector>

#include "ingestion/pdf/pdf_unicode.h"
#include "util/regex.h"
#include "util/text.h"

namespace tessaryn::ingestion {

namespace {

const Regex& filler_pattern() {
  static const Regex p(R"((?i)lorem\s+ipsum|dolor\s+sit\s+amet|consectetur\s+adipiscing)");
  return p;
}

bool symbol_heavy(std::string_view t) {
  std::size_t chars = 0;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < t.size();) {
    char32_t c = utf8::next_code_point(t, i);
    ++chars;
    if (is_alphanumeric(c) || utf8::is_white_space(c)) ++kept;
  }
  return chars > 5 && 1.0 - static_cast<double>(kept) / static_cast<double>(chars) > 0.4;
}

bool short_fragment(std::string_view t) {
  if (t.size() >= 3) return false;
  for (std::size_t i = 0; i < t.size();)
    if (!is_alphanumeric(utf8::next_code_point(t, i))) return true;
  return false;
}

// Runs of one ASCII character of at least `min` long become `with`.
std::string replace_runs(std::string_view s, char c, std::size_t min, std::string_view with) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] != c) {
      out += s[i++];
      continue;
    }
    std::size_t j = i;
    while (j < s.size() && s[j] == c) ++j;
    if (j - i >= min)
      out += with;
    else
      out.append(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// Runs of three or more white-space characters become two spaces.
std::string collapse_space_runs(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t j = i;
    std::size_t count = 0;
    for (;;) {
      if (j >= s.size()) break;
      std::size_t next = j;
      if (!utf8::is_white_space(utf8::next_code_point(s, next))) break;
      j = next;
      ++count;
    }
    if (count == 0) {
      std::size_t next = i;
      utf8::next_code_point(s, next);
      out.append(s.substr(i, next - i));
      i = next;
    } else {
      if (count >= 3)
        out += "  ";
      else
        out.append(s.substr(i, j - i));
      i = j;
    }
  }
  return out;
}

}  // namespace

std::string clean_ocr_text(std::string_view text) {
  std::string joined;
  joined.reserve(text.size());
  bool first = true;
  auto emit = [&](std::string_view line) {
    if (!first) joined += '\n';
    joined.append(line);
    first = false;
  };

  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);

    std::string_view t = utf8::trim(line);
    if (t.empty()) {
      emit("");
      continue;
    }
    if (t.size() >= 8 && t.starts_with("--- Page") && t.ends_with("---")) {
      emit(t);
      continue;
    }
    if (filler_pattern().find(t)) continue;
    if (symbol_heavy(t)) continue;
    if (short_fragment(t)) continue;
    std::string r = replace_runs(t, '.', 4, "...");
    r = replace_runs(r, '-', 3, "\u2014");
    r = replace_runs(r, '*', 3, "");
    r = collapse_space_runs(r);
    if (is_blank(r)) continue;
    emit(r);
  }

  // Runs of three or more line feeds become one empty line.
  std::string out;
  out.reserve(joined.size());
  for (std::size_t i = 0; i < joined.size();) {
    if (joined[i] != '\n') {
      out += joined[i++];
      continue;
    }
    std::size_t j = i;
    while (j < joined.size() && joined[j] == '\n') ++j;
    out.append(j - i >= 3 ? 2 : j - i, '\n');
    i = j;
  }
  return out;
}

}  // namespace tessaryn::ingestion
