#include "util/regex.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdlib>
#include <memory>

namespace tessaryn {

Regex::Regex(const char* pattern) {
  int err = 0;
  PCRE2_SIZE offset = 0;
  auto* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED, PCRE2_UTF | PCRE2_UCP, &err,
                             &offset, nullptr);
  if (!code) std::abort();
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);  // optional speed-up; matching works without it
  std::uint32_t count = 0;
  pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &count);
  group_count_ = count;
  code_ = code;
}

Regex::~Regex() { pcre2_code_free(static_cast<pcre2_code*>(code_)); }

std::optional<RegexMatch> Regex::find(std::string_view subject, std::size_t offset) const {
  if (offset > subject.size()) return std::nullopt;
  auto* code = static_cast<pcre2_code*>(code_);
  std::unique_ptr<pcre2_match_data, void (*)(pcre2_match_data*)> md(pcre2_match_data_create_from_pattern(code, nullptr),
                                                                    &pcre2_match_data_free);
  int rc =
      pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), offset, 0, md.get(), nullptr);
  if (rc < 0) return std::nullopt;
  PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.get());
  RegexMatch m;
  m.begin = ov[0];
  m.end = ov[1];
  for (unsigned g = 1; g <= group_count_; ++g) {
    if (ov[2 * g] == PCRE2_UNSET)
      m.groups.emplace_back();
    else
      m.groups.emplace_back(subject.substr(ov[2 * g], ov[2 * g + 1] - ov[2 * g]));
  }
  return m;
}

std::vector<RegexMatch> Regex::find_all(std::string_view subject) const {
  std::vector<RegexMatch> out;
  std::size_t offset = 0;
  while (auto m = find(subject, offset)) {
    // An empty match moves one character on, so the scan always advances.
    std::size_t next = m->end > m->begin ? m->end : m->end + 1;
    while (next < subject.size() && (static_cast<unsigned char>(subject[next]) & 0xC0) == 0x80) ++next;
    out.push_back(std::move(*m));
    if (next > subject.size()) break;
    offset = next;
  }
  return out;
}

}  // namespace tessaryn
