#include "ingestion/chunker.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "util/log.h"

namespace tessaryn::ingestion {

namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto lg = log::get("tessaryn_lib::ingestion::chunker");
  return lg;
}

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Unicode White_Space, the set that trimming removes.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The white-space character that ends at `end`, or its length 0. Only the
// two- and three-byte forms can be white space beyond ASCII.
std::size_t white_space_before(std::string_view s, std::size_t begin, std::size_t end) {
  if (end == begin) return 0;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const unsigned char last = p[end - 1];
  if (last < 0x80) return is_white_space(last) ? 1 : 0;
  if (end - begin >= 2 && (p[end - 2] & 0xE0) == 0xC0 && is_continuation(last)) {
    const char32_t c = (char32_t{p[end - 2]} & 0x1F) << 6 | (last & 0x3F);
    return is_white_space(c) ? 2 : 0;
  }
  if (end - begin >= 3 && (p[end - 3] & 0xF0) == 0xE0 && is_continuation(p[end - 2]) && is_continuation(last)) {
    const char32_t c = (char32_t{p[end - 3]} & 0x0F) << 12 | (char32_t{p[end - 2]} & 0x3F) << 6 | (last & 0x3F);
    return is_white_space(c) ? 3 : 0;
  }
  return 0;
}

std::size_t white_space_at(std::string_view s, std::size_t begin, std::size_t end) {
  if (begin == end) return 0;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const unsigned char first = p[begin];
  if (first < 0x80) return is_white_space(first) ? 1 : 0;
  if ((first & 0xE0) == 0xC0 && end - begin >= 2 && is_continuation(p[begin + 1])) {
    const char32_t c = (char32_t{first} & 0x1F) << 6 | (p[begin + 1] & 0x3F);
    return is_white_space(c) ? 2 : 0;
  }
  if ((first & 0xF0) == 0xE0 && end - begin >= 3 && is_continuation(p[begin + 1]) && is_continuation(p[begin + 2])) {
    const char32_t c = (char32_t{first} & 0x0F) << 12 | (char32_t{p[begin + 1]} & 0x3F) << 6 | (p[begin + 2] & 0x3F);
    return is_white_space(c) ? 3 : 0;
  }
  return 0;
}

std::string_view trim(std::string_view s) {
  std::size_t b = 0;
  std::size_t e = s.size();
  while (std::size_t n = white_space_at(s, b, e)) b += n;
  while (std::size_t n = white_space_before(s, b, e)) e -= n;
  return s.substr(b, e - b);
}

// 4 × v without wrapping: settings are read without bounds.
std::uint64_t bytes_for(std::uint64_t tokens) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  return tokens > kMax / 4 ? kMax : tokens * 4;
}

std::int32_t to_i32(std::uint32_t v) {
  return static_cast<std::int32_t>(std::min<std::uint32_t>(v, std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

const Tokenizer& load_tokenizer() {
  static const Tokenizer* const instance = [] {
    logger()->info("Loading cl100k_base tokenizer (this may take a moment on first run)...");
    std::unique_ptr<Tokenizer> t = Tokenizer::build_cl100k();
    if (!t) {
      logger()->error("Failed to load tokenizer");
      throw std::logic_error("Failed to load tokenizer");
    }
    logger()->info("Tokenizer loaded successfully");
    return t.release();  // lives for the whole process
  }();
  return *instance;
}

std::uint32_t count_tokens(std::string_view text) {
  const std::size_t n = load_tokenizer().count(text);
  return static_cast<std::uint32_t>(std::min<std::size_t>(n, std::numeric_limits<std::uint32_t>::max()));
}

std::vector<TextPiece> split_text(std::string_view text, std::uint64_t chunk_size, std::uint64_t chunk_overlap) {
  // A size of 0 would give empty windows and a zero advance: the loop would
  // never end. The smallest usable budget, one token, keeps every cut moving.
  const std::uint64_t a = std::max<std::uint64_t>(chunk_size, 1);
  const std::uint64_t w = bytes_for(a);
  const std::uint64_t o = bytes_for(chunk_overlap);
  const std::uint64_t s = w / 5;
  const std::size_t n = text.size();
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());

  std::vector<TextPiece> pieces;
  if (n <= w) {
    pieces.push_back({std::string(text), count_tokens(text)});
    return pieces;
  }

  std::size_t start = 0;
  while (start < n) {
    std::size_t end = w >= n - start ? n : start + static_cast<std::size_t>(w);
    if (end != n) {
      while (end > start && is_continuation(p[end])) --end;
      if (end > start) {
        std::size_t region = 0;
        if (end > s) {
          region = end - s;
          while (region > 0 && is_continuation(p[region])) --region;
        }
        std::size_t cut = end;
        bool found = false;
        for (std::size_t i = end; i > region; --i) {
          const unsigned char c = p[i - 1];
          if (c == '.' || c == '!' || c == '?') {
            cut = i;
            found = true;
            break;
          }
        }
        if (!found) {
          for (std::size_t i = end; i > region; --i) {
            if (p[i - 1] == ' ') {
              cut = i - 1;
              break;
            }
          }
        }
        end = cut;
      } else {
        end = start;
      }
    }

    const std::string_view piece = trim(text.substr(start, end - start));
    if (!piece.empty()) pieces.push_back({std::string(piece), count_tokens(piece)});

    const std::uint64_t span = end - start;
    const std::uint64_t step = std::max<std::uint64_t>(span > o ? span - o : 0, a);
    start = step >= n - start ? n : start + static_cast<std::size_t>(step);
    while (start < n && is_continuation(p[start])) ++start;
  }
  return pieces;
}

std::vector<Chunk> chunk_content(const ExtractedContent& content, std::string_view document_id,
                                 std::uint64_t chunk_size, std::uint64_t chunk_overlap) {
  load_tokenizer();
  std::vector<Chunk> chunks;
  auto add = [&](TextPiece& piece) -> Chunk& {
    Chunk& c = chunks.emplace_back();
    c.document_id = std::string(document_id);
    c.chunk_index = static_cast<std::int32_t>(chunks.size() - 1);
    c.content = std::move(piece.content);
    c.token_count = to_i32(piece.token_count);
    c.metadata = nlohmann::json::object();
    c.created_at = std::chrono::system_clock::now();
    return c;
  };

  if (content.is_text()) {
    for (TextPiece& piece : split_text(content.text(), chunk_size, chunk_overlap)) add(piece);
    return chunks;
  }
  for (const VideoSegment& seg : content.segments()) {
    std::vector<TextPiece> pieces = split_text(seg.description, chunk_size, chunk_overlap);
    const double d = (seg.end_time - seg.start_time) / static_cast<double>(std::max<std::size_t>(pieces.size(), 1));
    const nlohmann::json metadata = {{"topics", seg.topics}};
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      Chunk& c = add(pieces[i]);
      c.timestamp_start = seg.start_time + static_cast<double>(i) * d;
      c.timestamp_end = *c.timestamp_start + d;
      c.metadata = metadata;
    }
  }
  return chunks;
}

}  // namespace tessaryn::ingestion
