#include "ingestion/media/audio_transcript.h"

#include <gtest/gtest.h>

#include "util/text.h"

namespace tessaryn::ingestion {
namespace {

VideoSegment seg(double s, double e, std::string d) { return VideoSegment{s, e, std::move(d), {}}; }

TEST(TranscriptSegments, Table) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<VideoSegment> want;
  };
  const std::vector<Case> cases = {
      {"two marks", "[00:00] Hello\n[00:05] World", {seg(0, 5, "Hello"), seg(5, 65, "World")}},
      {"first mark not at zero", "[00:10] one\n[00:20] two\n", {seg(0, 20, "one"), seg(20, 80, "two")}},
      {"no marks", "alpha\nbeta\ngamma", {seg(0, 60, "alpha beta gamma")}},
      {"empty", "", {}},
      {"only line breaks", "\n\n\n", {seg(0, 60, "")}},
      {"empty first line", "\n[00:10] later", {seg(0, 10, ""), seg(10, 70, "later")}},
      {"mark mid-line", "intro\nbefore [00:30] after", {seg(0, 30, "intro"), seg(30, 90, "before  after")}},
      {"minutes", "a\n[01:30] b", {seg(0, 90, "a"), seg(90, 150, "b")}},
      {"hours are not a mark", "a\n[1:02:03] b", {seg(0, 60, "a [1:02:03] b")}},
      {"seconds over 59", "a\n[00:75] b", {seg(0, 75, "a"), seg(75, 135, "b")}},
      {"second mark stays", "a\n[00:05] b [00:09] c", {seg(0, 5, "a"), seg(5, 65, "b [00:09] c")}},
      {"crlf", "[00:00] one\r\n[00:04] two\r\n", {seg(0, 4, "one"), seg(4, 64, "two")}},
      {"lines joined", "[00:00] a\nb\n\nc\n[00:10] d", {seg(0, 10, "a b  c"), seg(10, 70, "d")}},
      {"mark earlier than start", "a\n[00:30] b\n[00:10] c", {seg(0, 30, "a"), seg(30, 10, "b"), seg(10, 70, "c")}},
      {"unicode white space trimmed", "\u3000hello\u00a0\n", {seg(0, 60, "hello")}},
      {"only a mark", "[00:42]", {seg(0, 60, "")}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_transcript_segments(c.text), c.want) << c.name;
  }
}

TEST(TranscriptSegments, LastLineKeepsItsLoneCarriageReturnUntilTrimmed) {
  auto s = parse_transcript_segments("x\r");
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].description, "x");
}

TEST(MediaText, TrimsUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(utf8::trim(" \t\n a b \r\n"), "a b");
  EXPECT_EQ(utf8::trim("\u2003\u2028x\u205f\u0085"), "x");
  EXPECT_EQ(utf8::trim("\u200bx\u200b"), "\u200bx\u200b");  // zero width space is not White_Space
  EXPECT_EQ(utf8::trim("   "), "");
  EXPECT_EQ(utf8::trim("\xff "), "\xff");
  EXPECT_EQ(utf8::trim("é "), "é");
}

}  // namespace
}  // namespace tessaryn::ingestion
