// What content extraction hands to the chunker: one text, or the timed
// segments of an audio or video file. Header-only so that extractors and the
// model client can use it without linking the chunker.
#pragma once

#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace tessaryn {

// One timed piece of audio or video content.
struct VideoSegment {
  double start_time = 0.0;  // seconds from the start
  double end_time = 0.0;    // seconds from the start
  std::string description;
  std::vector<std::string> topics;

  bool operator==(const VideoSegment&) const = default;
};

class ExtractedContent {
 public:
  using Segments = std::vector<VideoSegment>;

  ExtractedContent() = default;  // the empty text

  static ExtractedContent from_text(std::string text) {
    ExtractedContent c;
    c.value_.emplace<std::string>(std::move(text));
    return c;
  }
  static ExtractedContent from_segments(Segments segments) {
    ExtractedContent c;
    c.value_.emplace<Segments>(std::move(segments));
    return c;
  }

  bool is_text() const { return std::holds_alternative<std::string>(value_); }
  bool is_segments() const { return std::holds_alternative<Segments>(value_); }

  // Precondition: is_text() / is_segments() respectively.
  const std::string& text() const { return std::get<std::string>(value_); }
  std::string& text() { return std::get<std::string>(value_); }
  const Segments& segments() const { return std::get<Segments>(value_); }
  Segments& segments() { return std::get<Segments>(value_); }

  bool operator==(const ExtractedContent&) const = default;

 private:
  std::variant<std::string, Segments> value_;
};

}  // namespace tessaryn
