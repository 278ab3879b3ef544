// What content extraction hands to the chunker: one text, or the timed
// segments of an audio or video file. The text of a PDF also says where each
// of its pages begins, so that every chunk can name the page that holds most
// of it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "content/video_segment.h"

namespace tessaryn {

// Where the text of one page begins in its document's text; it runs to the
// next start. Page number 0 marks text between pages that stands on none (a
// separator the extraction wrote).
struct PageStart {
  std::uint32_t page_number = 0;  // from 1, as the document numbers its pages; 0 for none
  std::size_t offset = 0;         // byte offset into the text

  bool operator==(const PageStart&) const = default;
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
  // `pages` in ascending offset order; text before the first start, if any,
  // stands on no page.
  static ExtractedContent from_paged_text(std::string text, std::vector<PageStart> pages) {
    ExtractedContent c = from_text(std::move(text));
    c.pages_ = std::move(pages);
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

  // Empty for every content but the text of a paged document.
  const std::vector<PageStart>& page_starts() const { return pages_; }
  // The page on which the text at `offset` stands: the last one that begins
  // at or before it. A blank page keeps its number but holds only white
  // space, on which no chunk begins.
  std::optional<std::uint32_t> page_at(std::size_t offset) const {
    auto after = std::upper_bound(pages_.begin(), pages_.end(), offset,
                                  [](std::size_t o, const PageStart& p) { return o < p.offset; });
    if (after == pages_.begin() || std::prev(after)->page_number == 0) return std::nullopt;
    return std::prev(after)->page_number;
  }

  bool operator==(const ExtractedContent&) const = default;

 private:
  std::variant<std::string, Segments> value_;
  std::vector<PageStart> pages_;
};

}  // namespace tessaryn
