// What content extraction hands to the chunker: one text, or the timed
// segments of an audio or video file.
#pragma once

#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "content/video_segment.h"

namespace tessaryn {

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
