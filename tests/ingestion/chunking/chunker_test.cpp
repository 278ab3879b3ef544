#include "ingestion/chunking/chunker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <optional>
#include <string>

#include "util/log.h"
#include "util/text.h"

namespace tessaryn::ingestion {
namespace {

// Runs first in the file: when all cases share one process the tokenizer is
// still unbuilt here.
TEST(ChunkerTest, FirstUseLogsTheTwoTokenizerLines) {
  log::Capture cap;
  log::set_filter(log::Filter::default_filter());
  chunk_content(ExtractedContent::from_text("first"), "doc", 512, 50);
  const auto lines = cap.lines();
  ASSERT_EQ(lines.size(), 2u) << cap.text();
  EXPECT_NE(lines[0].find("INFO tessaryn_lib::ingestion::chunker: Loading cl100k_base tokenizer "
                          "(this may take a moment on first run)..."),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("INFO tessaryn_lib::ingestion::chunker: Tokenizer loaded successfully"), std::string::npos)
      << lines[1];

  log::Capture later;
  chunk_content(ExtractedContent::from_text("second"), "doc", 512, 50);
  load_tokenizer();
  EXPECT_TRUE(later.lines().empty()) << later.text();
}

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

struct Span {
  std::size_t begin;
  std::size_t end;
};

struct SplitCase {
  const char* name;
  std::string text;
  std::uint64_t chunk_size;
  std::uint64_t chunk_overlap;
  std::vector<Span> spans;  // byte ranges of the text the pieces hold
};

TEST(ChunkerTest, SplitTextCases) {
  const std::string letters3000(3000, 'x');
  const std::string sentences = repeat("abcdefghijklmnopqrstuv. ", 125);  // 24 bytes each
  const std::string euro = repeat("\xe2\x82\xac", 1000);                  // 3000 bytes
  const std::string at_limit = " " + std::string(2046, 'a') + " ";
  const std::string over_limit = " " + std::string(2047, 'a') + " ";
  // Search region of the first window is [1639, 2048).
  const std::string digit_dot = std::string(1700, 'a') + "3.14" + std::string(1296, 'a');
  const std::string dot_then_space =
      std::string(1700, 'a') + "." + std::string(100, 'b') + " " + std::string(1199, 'c');
  const std::string ideographic =
      std::string(1700, 'a') + " " + std::string(100, 'b') + "\xe3\x80\x82" + "\xe2\x80\xa6" + std::string(1194, 'c');
  const std::string newline_only = std::string(1800, 'a') + "\n" + std::string(1199, 'b');
  const std::string bang = std::string(1800, 'a') + "!" + std::string(100, 'b') + "?" + std::string(1098, 'c');

  const SplitCase cases[] = {
      {"window end without a cut, then two windows to the end",
       letters3000,
       512,
       50,
       {{0, 2048}, {1848, 3000}, {2800, 3000}}},
      {"sentence ends", sentences, 512, 50, {{0, 2039}, {1839, 2999}, {2800, 2999}}},
      {"exactly at the limit stays whole and untrimmed", at_limit, 512, 50, {{0, 2048}}},
      {"one byte over is cut and trimmed", over_limit, 512, 50, {{1, 2048}, {1848, 2048}}},
      {"a cut inside a character moves back", euro, 512, 50, {{0, 2046}, {1848, 3000}, {2802, 3000}}},
      {"a dot between digits is a cut point", digit_dot, 512, 50, {{0, 1702}, {1502, 3000}, {2800, 3000}}},
      {"a dot wins over a later space", dot_then_space, 512, 50, {{0, 1701}, {1501, 3001}, {2801, 3001}}},
      {"ideographic stop and ellipsis are no sentence ends",
       ideographic,
       512,
       50,
       {{0, 1700}, {1500, 3001}, {2801, 3001}}},
      {"a line break is no cut point", newline_only, 512, 50, {{0, 2048}, {1848, 3000}, {2800, 3000}}},
      {"the last of ! and ? counts", bang, 512, 50, {{0, 1902}, {1702, 3000}, {2800, 3000}}},
      {"overlap beyond the window still advances by chunk_size",
       letters3000,
       512,
       10000,
       {{0, 2048}, {512, 2560}, {1024, 3000}, {1536, 3000}, {2048, 3000}, {2560, 3000}}},
      {"white space only gives nothing", repeat(" \n", 1500), 512, 50, {}},
      {"small settings", "One. Two three four", 2, 0, {{0, 8}, {9, 16}, {16, 19}}},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto pieces = split_text(c.text, c.chunk_size, c.chunk_overlap);
    ASSERT_EQ(pieces.size(), c.spans.size());
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      const std::string want = c.text.substr(c.spans[i].begin, c.spans[i].end - c.spans[i].begin);
      EXPECT_EQ(pieces[i].content, want) << "piece " << i;
      EXPECT_EQ(pieces[i].token_count, count_tokens(want)) << "piece " << i;
      EXPECT_TRUE(utf8::is_valid(pieces[i].content)) << "piece " << i;
    }
  }
}

TEST(ChunkerTest, EmptyTextIsOneEmptyPiece) {
  const auto pieces = split_text("", 512, 50);
  ASSERT_EQ(pieces.size(), 1u);
  EXPECT_EQ(pieces[0], (TextPiece{"", 0}));
  const auto blank = split_text("  \n ", 512, 50);
  ASSERT_EQ(blank.size(), 1u);
  EXPECT_EQ(blank[0].content, "  \n ");
}

TEST(ChunkerTest, SpecialTokensCountAsOne) {
  EXPECT_EQ(count_tokens("<|endoftext|>"), 1u);
  EXPECT_EQ(split_text("a<|endofprompt|>", 512, 50)[0].token_count, 2u);
}

TEST(ChunkerTest, OutOfRangeSettingsStillEnd) {
  const std::string text = "Zero would never move: " + std::string(100, 'z') + " \xf0\x9f\x99\x82 end.";
  // chunk_size 0 is taken as 1: windows of four bytes that always advance.
  const auto tiny = split_text(text, 0, 0);
  EXPECT_EQ(tiny, split_text(text, 1, 0));
  EXPECT_FALSE(tiny.empty());
  for (const auto& p : tiny) EXPECT_LE(p.content.size(), 4u);
  // Sizes whose byte budget would overflow stay whole.
  const auto huge = split_text(text, std::numeric_limits<std::uint64_t>::max(), 0);
  ASSERT_EQ(huge.size(), 1u);
  EXPECT_EQ(huge[0].content, text);
  const auto big_overlap = split_text(text, 4, std::numeric_limits<std::uint64_t>::max());
  EXPECT_FALSE(big_overlap.empty());
}

TEST(ChunkerTest, TextChunks) {
  const auto before = std::chrono::system_clock::now();
  const std::string text(3000, 'x');
  const auto chunks = chunk_content(ExtractedContent::from_text(text), "doc-1", 512, 50);
  ASSERT_EQ(chunks.size(), 3u);
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const Chunk& c = chunks[i];
    EXPECT_EQ(c.id, 0);
    EXPECT_EQ(c.document_id, "doc-1");
    EXPECT_EQ(c.chunk_index, static_cast<std::int32_t>(i));
    EXPECT_EQ(c.token_count, static_cast<std::int32_t>(count_tokens(c.content)));
    EXPECT_FALSE(c.start_offset || c.end_offset || c.page_number || c.timestamp_start || c.timestamp_end);
    EXPECT_EQ(c.metadata, nlohmann::json::object());
    EXPECT_GE(c.created_at, before);
  }
  EXPECT_EQ(chunks[2].content, std::string(200, 'x'));

  const auto empty = chunk_content(ExtractedContent::from_text(""), "doc-2", 512, 50);
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(empty[0].content, "");
  EXPECT_EQ(empty[0].token_count, 0);
  EXPECT_TRUE(chunk_content(ExtractedContent::from_text(repeat(" \n", 1500)), "doc-3", 512, 50).empty());
}

// A paged text (a PDF's) gives each chunk the page that holds most of its
// text, counted without white space, the first of pages that hold as much;
// a blank page keeps its number without holding text, and a separator
// between pages (page 0) counts for none.
TEST(ChunkerTest, PagedTextChunksNameThePageHoldingMostOfTheirText) {
  const ExtractedContent paged =
      ExtractedContent::from_paged_text(std::string(19, 'a') + " " + std::string(19, 'c') + " " + std::string(19, 'e'),
                                        {{1, 0}, {2, 20}, {3, 20}, {5, 40}});
  const struct {
    std::size_t offset;
    std::optional<std::uint32_t> page;
  } cases[] = {{0, 1}, {19, 1}, {20, 3}, {39, 3}, {40, 5}, {1000, 5}};
  for (const auto& c : cases) EXPECT_EQ(paged.page_at(c.offset), c.page) << c.offset;
  EXPECT_EQ(ExtractedContent::from_paged_text("x", {{2, 5}}).page_at(4), std::nullopt);
  EXPECT_EQ(ExtractedContent::from_text("x").page_at(0), std::nullopt);
  EXPECT_EQ(ExtractedContent::from_paged_text("ab--cd", {{1, 0}, {0, 2}, {2, 4}}).page_at(3), std::nullopt);

  // 20-byte windows without overlap: one chunk per page that holds text.
  const auto chunks = chunk_content(paged, "doc", 5, 0);
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].page_number, 1);
  EXPECT_EQ(chunks[1].page_number, 3);
  EXPECT_EQ(chunks[2].page_number, 5);
  // A whole text kept as one chunk.
  const auto whole = chunk_content(ExtractedContent::from_paged_text("\n\n  b", {{1, 0}, {2, 1}}), "doc", 512, 50);
  ASSERT_EQ(whole.size(), 1u);
  EXPECT_EQ(whole[0].content, "\n\n  b");
  EXPECT_EQ(whole[0].page_number, 2);

  // One chunk over the foot of one page and the head of the next.
  struct Case {
    const char* name;
    std::string text;
    std::vector<PageStart> pages;
    std::optional<std::int32_t> page;
  };
  const Case spans[] = {
      {"mostly on the next page", "aa\n\n\n\n\n\nbbb", {{1, 0}, {2, 3}}, 2},
      {"white space does not count", "aaa      \n\n\n\n\nbb", {{1, 0}, {2, 4}}, 1},
      {"a tie goes to the earlier page", "aaa bbb", {{1, 0}, {2, 3}}, 1},
      {"characters, not bytes", "\u00e9\u00e9\u00e9 bbbb", {{1, 0}, {2, 6}}, 2},
      {"a separator counts for none", "aa\n--- Page 2 ---\nbbb", {{1, 0}, {0, 2}, {2, 17}}, 2},
      {"a separator alone", "aaa\n--- Page 2 ---\nbb", {{1, 0}, {0, 3}, {2, 18}}, 1},
      {"no page holds any of it", "   ", {{1, 1}}, std::nullopt},
  };
  for (const Case& c : spans) {
    SCOPED_TRACE(c.name);
    const auto one = chunk_content(ExtractedContent::from_paged_text(c.text, c.pages), "doc", 512, 50);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].page_number, c.page);
  }
}

TEST(ChunkerTest, SegmentChunks) {
  const std::string three(3000, 'x');                          // three pieces at 512/50
  const std::string two = " " + std::string(2047, 'a') + " ";  // two pieces
  struct Want {
    std::int32_t index;
    double start;
    double end;
    nlohmann::json topics;
  };
  struct Case {
    const char* name;
    ExtractedContent::Segments segments;
    std::vector<Want> want;
  };
  const Case cases[] = {
      {"three pieces share the span",
       {{10, 40, three, {"intro", "setup"}}},
       {{0, 10, 20, {"intro", "setup"}}, {1, 20, 30, {"intro", "setup"}}, {2, 30, 40, {"intro", "setup"}}}},
      {"an empty description keeps the whole span", {{5, 65, "", {}}}, {{0, 5, 65, nlohmann::json::array()}}},
      {"indices run on across segments",
       {{0, 8, two, {"a"}}, {8, 14, three, {"b"}}},
       {{0, 0, 4, {"a"}}, {1, 4, 8, {"a"}}, {2, 8, 10, {"b"}}, {3, 10, 12, {"b"}}, {4, 12, 14, {"b"}}}},
      {"a blank long description adds nothing",
       {{0, 1, repeat(" ", 3000), {"x"}}, {1, 2, "kept", {}}},
       {{0, 1, 2, nlohmann::json::array()}}},
      {"no segments, no chunks", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto chunks = chunk_content(ExtractedContent::from_segments(c.segments), "vid", 512, 50);
    ASSERT_EQ(chunks.size(), c.want.size());
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      EXPECT_EQ(chunks[i].chunk_index, c.want[i].index);
      ASSERT_TRUE(chunks[i].timestamp_start && chunks[i].timestamp_end);
      EXPECT_DOUBLE_EQ(*chunks[i].timestamp_start, c.want[i].start);
      EXPECT_DOUBLE_EQ(*chunks[i].timestamp_end, c.want[i].end);
      EXPECT_EQ(chunks[i].metadata, (nlohmann::json{{"topics", c.want[i].topics}}));
      EXPECT_EQ(chunks[i].metadata.dump(), nlohmann::json({{"topics", c.want[i].topics}}).dump());
      EXPECT_EQ(chunks[i].document_id, "vid");
    }
  }
}

}  // namespace
}  // namespace tessaryn::ingestion
