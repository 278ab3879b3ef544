#include "ingestion/media/audio_transcript.h"

#include <string>

#include "ingestion/media/media_pattern.h"
#include "util/regex.h"
#include "util/text.h"

namespace tessaryn::ingestion {

namespace {

const Regex& timestamp_pattern() {
  static const Regex pattern(R"(\[(\d+):(\d+)\])");
  return pattern;
}

VideoSegment make_segment(double start, double end, std::string_view text) {
  return VideoSegment{start, end, std::string(utf8::trim(text)), {}};
}

}  // namespace

std::vector<VideoSegment> parse_transcript_segments(std::string_view transcript) {
  // The model's text is UTF-8 already; anything else is repaired so the
  // pattern can run on it.
  std::string owned;
  if (!utf8::is_valid(transcript)) {
    owned = utf8::sanitize(transcript);
    transcript = owned;
  }

  std::vector<VideoSegment> segments;
  std::string running;
  double running_start = 0.0;

  auto take_line = [&](std::string_view line) {
    auto m = timestamp_pattern().find(line);
    if (m && !running.empty()) {
      double t = parse_group_f64(m->groups[0].value_or("")) * 60.0 + parse_group_f64(m->groups[1].value_or(""));
      segments.push_back(make_segment(running_start, t, running));
      running_start = t;
      running.clear();
    }
    if (m) {
      running.append(line.substr(0, m->begin));
      running.append(line.substr(m->end));
    } else {
      running.append(line);
    }
    running.push_back(' ');
  };

  std::size_t pos = 0;
  while (pos < transcript.size()) {
    std::size_t nl = transcript.find('\n', pos);
    if (nl == std::string_view::npos) {
      take_line(transcript.substr(pos));  // the text after the last line break, not empty here
      break;
    }
    std::string_view line = transcript.substr(pos, nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    take_line(line);
    pos = nl + 1;
  }

  if (!running.empty()) segments.push_back(make_segment(running_start, running_start + 60.0, running));
  return segments;
}

}  // namespace tessaryn::ingestion
