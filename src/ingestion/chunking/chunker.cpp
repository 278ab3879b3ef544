#include "ingestion/chunking/chunker.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "util/log.h"
#include "util/text.h"

namespace tessaryn::ingestion {

namespace {

const log::Logger logger{"tessaryn_lib::ingestion::chunker"};

// 4 × v without wrapping: settings are read without bounds.
std::uint64_t bytes_for(std::uint64_t tokens) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  return tokens > kMax / 4 ? kMax : tokens * 4;
}

std::int32_t to_i32(std::uint32_t v) {
  return static_cast<std::int32_t>(std::min<std::uint32_t>(v, std::numeric_limits<std::int32_t>::max()));
}

// The page that holds most of text[begin, end), counted in characters that
// are not white space; of pages holding as much, the one that comes first.
// A chunk that begins at the foot of one page and runs on into the next is
// cited where most of it, and so most likely the cited words, stand.
std::optional<std::uint32_t> page_holding_most(const ExtractedContent& content, std::size_t begin, std::size_t end) {
  const std::string_view text = content.text();
  const std::vector<PageStart>& pages = content.page_starts();
  std::optional<std::uint32_t> best;
  std::size_t best_count = 0;
  for (std::size_t p = 0; p < pages.size(); ++p) {
    const std::size_t from = std::max(begin, pages[p].offset);
    const std::size_t to = std::min(end, p + 1 < pages.size() ? pages[p + 1].offset : text.size());
    if (pages[p].page_number == 0 || from >= to) continue;
    std::size_t count = 0;
    for (std::size_t i = from; i < to;)
      if (!utf8::is_white_space(utf8::next_code_point(text, i))) ++count;
    if (count > best_count) {
      best_count = count;
      best = pages[p].page_number;
    }
  }
  return best;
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

namespace {

// The pieces of `text` as views into it, so that each piece's place in the
// text is known.
std::vector<std::string_view> cut_text(std::string_view text, std::uint64_t chunk_size, std::uint64_t chunk_overlap) {
  // A size of 0 would give empty windows and a zero advance: the loop would
  // never end. The smallest usable budget, one token, keeps every cut moving.
  const std::uint64_t a = std::max<std::uint64_t>(chunk_size, 1);
  const std::uint64_t w = bytes_for(a);
  const std::uint64_t o = bytes_for(chunk_overlap);
  const std::uint64_t s = w / 5;
  const std::size_t n = text.size();
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());

  std::vector<std::string_view> pieces;
  if (n <= w) {
    pieces.push_back(text);
    return pieces;
  }

  std::size_t start = 0;
  while (start < n) {
    std::size_t end = w >= n - start ? n : start + static_cast<std::size_t>(w);
    if (end != n) {
      while (end > start && utf8::is_continuation(p[end])) --end;
      if (end > start) {
        std::size_t region = 0;
        if (end > s) {
          region = end - s;
          while (region > 0 && utf8::is_continuation(p[region])) --region;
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

    const std::string_view piece = utf8::trim(text.substr(start, end - start));
    if (!piece.empty()) pieces.push_back(piece);

    const std::uint64_t span = end - start;
    const std::uint64_t step = std::max<std::uint64_t>(span > o ? span - o : 0, a);
    start = step >= n - start ? n : start + static_cast<std::size_t>(step);
    while (start < n && utf8::is_continuation(p[start])) ++start;
  }
  return pieces;
}

}  // namespace

std::vector<TextPiece> split_text(std::string_view text, std::uint64_t chunk_size, std::uint64_t chunk_overlap) {
  std::vector<TextPiece> pieces;
  for (std::string_view piece : cut_text(text, chunk_size, chunk_overlap))
    pieces.push_back({std::string(piece), count_tokens(piece)});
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
    const std::string& text = content.text();
    for (std::string_view cut : cut_text(text, chunk_size, chunk_overlap)) {
      TextPiece piece{std::string(cut), count_tokens(cut)};
      Chunk& c = add(piece);
      const auto begins = static_cast<std::size_t>(cut.data() - text.data());
      if (auto page = page_holding_most(content, begins, begins + cut.size())) c.page_number = to_i32(*page);
    }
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
