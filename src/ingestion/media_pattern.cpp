#define PCRE2_CODE_UNIT_WIDTH 8
#include "ingestion/media_pattern.h"

#include <pcre2.h>

#include <charconv>
#include <cstdlib>
#include <limits>
#include <memory>

namespace tessaryn::ingestion {

MediaPattern::MediaPattern(const char* pattern) {
  int err = 0;
  PCRE2_SIZE offset = 0;
  code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED, PCRE2_UTF | PCRE2_UCP, &err,
                        &offset, nullptr);
  if (!code_) std::abort();  // a constant pattern; cannot happen
}

MediaPattern::~MediaPattern() { pcre2_code_free(static_cast<pcre2_code*>(code_)); }

std::optional<PatternMatch> MediaPattern::find(std::string_view subject) const {
  auto* code = static_cast<pcre2_code*>(code_);
  std::unique_ptr<pcre2_match_data, void (*)(pcre2_match_data*)> md(pcre2_match_data_create_from_pattern(code, nullptr),
                                                                    &pcre2_match_data_free);
  int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0, md.get(), nullptr);
  if (rc < 0) return std::nullopt;
  PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.get());
  std::uint32_t count = 0;
  pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &count);
  PatternMatch m;
  m.begin = ov[0];
  m.end = ov[1];
  for (std::uint32_t g = 1; g <= count; ++g) {
    if (ov[2 * g] == PCRE2_UNSET) {
      m.groups.emplace_back();
    } else {
      m.groups.push_back(subject.substr(ov[2 * g], ov[2 * g + 1] - ov[2 * g]));
    }
  }
  return m;
}

double parse_group_f64(std::string_view group) {
  if (group.empty()) return 0.0;
  // Only ASCII digits with an optional fraction read as a number; digits of
  // other scripts that \d also matches count as 0.
  for (char c : group) {
    if (!((c >= '0' && c <= '9') || c == '.')) return 0.0;
  }
  double v = 0.0;
  auto [ptr, ec] = std::from_chars(group.data(), group.data() + group.size(), v, std::chars_format::fixed);
  if (ec == std::errc::result_out_of_range) {
    // Too large when a non-zero digit comes before the point, else too small.
    auto point = group.find('.');
    bool large = group.substr(0, point).find_first_not_of('0') != std::string_view::npos;
    return large ? std::numeric_limits<double>::infinity() : 0.0;
  }
  if (ec != std::errc() || ptr != group.data() + group.size()) return 0.0;
  return v;
}

}  // namespace tessaryn::ingestion
