// JSON forms of the shared records, enumeration texts, stored dates and the
// citation list reader.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "database/records.h"
#include "util/json.h"

namespace tessaryn {
namespace {

using namespace std::chrono;
using ordered = nlohmann::ordered_json;

DateTime at(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  return DateTime(sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s});
}

TEST(Records, DocumentTypeFromExtension) {
  const std::pair<const char*, DocumentType> cases[] = {
      {"PDF", DocumentType::Pdf},        {"Md", DocumentType::Markdown}, {"JPEG", DocumentType::Image},
      {"txt", DocumentType::Text},       {"text", DocumentType::Text},   {"markdown", DocumentType::Markdown},
      {"webm", DocumentType::Video},     {"MOV", DocumentType::Video},   {"flac", DocumentType::Audio},
      {"m4a", DocumentType::Audio},      {"webp", DocumentType::Image},  {"jfif", DocumentType::Unknown},
      {"htm", DocumentType::Unknown},    {"", DocumentType::Unknown},    {"screenshot", DocumentType::Unknown},
      {"m\u212Av", DocumentType::Video},  // the Kelvin sign lowercases to k
      {".pdf", DocumentType::Unknown},
  };
  for (const auto& [ext, want] : cases) EXPECT_EQ(document_type_from_extension(ext), want) << ext;
}

TEST(Records, StoredTextToEnumerations) {
  EXPECT_EQ(document_type_from_str("Markdown"), DocumentType::Markdown);
  EXPECT_EQ(document_type_from_str("md"), DocumentType::Unknown);
  EXPECT_EQ(document_type_from_str("unknown"), DocumentType::Unknown);
  EXPECT_EQ(document_type_from_str("SCREENSHOT"), DocumentType::Screenshot);
  EXPECT_EQ(document_status_from_str("COMPLETED"), DocumentStatus::Completed);
  EXPECT_EQ(document_status_from_str("Processing"), DocumentStatus::Processing);
  EXPECT_EQ(document_status_from_str("failed"), DocumentStatus::Failed);
  EXPECT_EQ(document_status_from_str("done"), DocumentStatus::Pending);
  EXPECT_EQ(document_status_from_str(""), DocumentStatus::Pending);
  EXPECT_EQ(role_from_str("user"), Role::User);
  EXPECT_EQ(role_from_str("assistant"), Role::Assistant);
  EXPECT_EQ(role_from_str("User"), Role::System);
  EXPECT_EQ(role_from_str("bot"), Role::System);
  EXPECT_STREQ(display_name(DocumentStatus::Processing), "Processing");
  EXPECT_EQ(ordered(IngestionStage::Indexing).dump(), "\"indexing\"");
  EXPECT_EQ(nlohmann::json(SearchType::Hybrid).dump(), "\"hybrid\"");
}

TEST(Records, DocumentJsonKeepsEveryKeyInOrder) {
  Document d;
  d.id = "0b0e2a4c-4a4e-4c5e-9a55-0123456789ab";
  d.title = "Notes";
  d.file_path = "/home/u/notes.md";
  d.file_type = DocumentType::Markdown;
  d.file_size = 42;
  d.file_hash = "ab";
  d.created_at = at(2025, 3, 1, 9, 30, 0);
  d.updated_at = at(2025, 3, 1, 9, 30, 0) + milliseconds(250);
  d.status = DocumentStatus::Pending;
  d.metadata = {{"z", 1}, {"a", "x"}};
  EXPECT_EQ(ordered(d).dump(),
            R"({"id":"0b0e2a4c-4a4e-4c5e-9a55-0123456789ab","title":"Notes","file_path":"/home/u/notes.md",)"
            R"("file_type":"markdown","file_size":42,"file_hash":"ab","mime_type":null,)"
            R"("created_at":"2025-03-01T09:30:00Z","updated_at":"2025-03-01T09:30:00.250Z","ingested_at":null,)"
            R"("status":"pending","error_message":null,"metadata":{"a":"x","z":1},"embeddings_pending":false})");
}

TEST(Records, ChunkAndSearchResultJson) {
  Chunk c;
  c.id = 7;
  c.document_id = "d";
  c.chunk_index = 2;
  c.content = "text";
  c.token_count = 3;
  c.page_number = 4;
  c.timestamp_start = 1.5;
  c.timestamp_end = std::numeric_limits<double>::infinity();
  c.created_at = at(2025, 3, 1, 9, 30, 0);
  SearchResult r{c, 0.25, SearchType::Fts};
  EXPECT_EQ(ordered(r).dump(),
            R"({"chunk":{"id":7,"document_id":"d","chunk_index":2,"content":"text","token_count":3,)"
            R"("start_offset":null,"end_offset":null,"page_number":4,"timestamp_start":1.5,"timestamp_end":null,)"
            R"("metadata":{},"created_at":"2025-03-01T09:30:00Z"},"score":0.25,"search_type":"fts"})");
}

TEST(Records, SmallRecordsJson) {
  Conversation conv{"c1", std::nullopt, at(2025, 3, 1, 9, 30, 5), at(2025, 3, 1, 9, 30, 5)};
  EXPECT_EQ(ordered(conv).dump(),
            R"({"id":"c1","title":null,"created_at":"2025-03-01T09:30:05Z","updated_at":"2025-03-01T09:30:05Z"})");

  Message m;
  m.id = "m1";
  m.conversation_id = "c1";
  m.role = Role::Assistant;
  m.content = "hi";
  m.citations = {Citation{5, "d", "Doc", "snip", std::nullopt, 12.5, 0.5}};
  m.created_at = at(2025, 3, 1, 9, 30, 5);
  EXPECT_EQ(ordered(m).dump(),
            R"({"id":"m1","conversation_id":"c1","role":"assistant","content":"hi","citations":[)"
            R"({"chunk_id":5,"document_id":"d","document_title":"Doc","content_snippet":"snip","page_number":null,)"
            R"("timestamp":12.5,"relevance_score":0.5}],"created_at":"2025-03-01T09:30:05Z"})");

  RetrievedChunk rc{1, "d", "Doc", "body", 3, std::nullopt, 0.016, SearchType::Hybrid};
  EXPECT_EQ(ordered(rc).dump(),
            R"({"chunk_id":1,"document_id":"d","document_title":"Doc","content":"body","page_number":3,)"
            R"("timestamp":null,"relevance_score":0.016,"search_type":"hybrid"})");

  IngestionProgress p{"d", "/f", IngestionStage::Embedding, 0.5, "Embedding chunks"};
  EXPECT_EQ(ordered(p).dump(),
            R"({"document_id":"d","file_path":"/f","stage":"embedding","progress":0.5,"message":"Embedding chunks"})");

  RelatedDocument rd{"d", "Doc", std::nan("")};
  EXPECT_EQ(ordered(rd).dump(), R"({"id":"d","title":"Doc","similarity":null})");

  IngestionStats s;
  EXPECT_EQ(ordered(s).dump(),
            R"({"total_documents":0,"completed_documents":0,"failed_documents":0,"pending_documents":0,)"
            R"("processing_documents":0,"total_chunks":0,"total_size_bytes":0})");
}

TEST(Records, DateTimeFractions) {
  const DateTime base = at(2025, 3, 1, 9, 30, 0);
  EXPECT_EQ(format_datetime(base), "2025-03-01T09:30:00Z");
  EXPECT_EQ(format_datetime(base + milliseconds(250)), "2025-03-01T09:30:00.250Z");
  EXPECT_EQ(format_datetime(base + microseconds(123456)), "2025-03-01T09:30:00.123456Z");
  EXPECT_EQ(format_datetime(base + nanoseconds(123456700)), "2025-03-01T09:30:00.123456700Z");
  EXPECT_EQ(format_datetime(at(1969, 12, 31, 23, 59, 59) + milliseconds(500)), "1969-12-31T23:59:59.500Z");
}

TEST(Records, ParseStoredDatetime) {
  const DateTime base = at(2025, 3, 1, 9, 30, 0);
  const std::pair<const char*, std::optional<DateTime>> cases[] = {
      {"2025-03-01 09:30:00", base},
      {"2025-03-01T10:30:00+01:00", base},
      {"2025-03-01t09:30:00z", base},
      {"2025-03-01 09:30:00Z", base},
      {"2025-03-01T09:30:00utc", base},
      {"2025-03-01T04:00:00-05:30", base},
      {"2025-03-01T09:30:00.25Z", base + milliseconds(250)},
      {"2025-03-01T09:30:00.1234567891Z", base + nanoseconds(123456789)},
      {"yesterday", std::nullopt},
      {"", std::nullopt},
      {"2025-02-30 09:30:00", std::nullopt},
      {"2025-03-01 24:00:00", std::nullopt},
      {"2025-03-01T09:30:00", std::nullopt},
      {"2025-03-01T09:30:00+24:00", std::nullopt},
      {"2025-03-01T09:30:00.Z", std::nullopt},
      {"2025-03-01 09:30:00 ", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    auto got = parse_stored_datetime(text);
    EXPECT_EQ(got.has_value(), want.has_value()) << text;
    if (got && want) {
      EXPECT_EQ(format_datetime(*got), format_datetime(*want)) << text;
    }
  }
}

// A date is held in nanoseconds, which cover 1677-09-21 to 2262-04-11: a
// stored date outside reads as unreadable instead of wrapping round.
TEST(Records, ParseStoredDatetimeAtTheEndsOfTheRange) {
  const std::pair<const char*, const char*> cases[] = {
      {"2262-04-11 23:47:16", "2262-04-11T23:47:16Z"},
      {"2262-04-11T23:47:16.854775807Z", "2262-04-11T23:47:16.854775807Z"},
      {"2262-04-12T00:30:00+01:00", "2262-04-11T23:30:00Z"},
      {"1677-09-21 00:12:44", "1677-09-21T00:12:44Z"},
      {"1677-09-21T00:12:43.145224192Z", "1677-09-21T00:12:43.145224192Z"},
      {"1677-09-20T23:12:44-01:00", "1677-09-21T00:12:44Z"},
      {"2262-04-11T23:47:16.854775808Z", nullptr},
      {"2262-04-11 23:47:17", nullptr},
      {"2262-04-11T22:47:17-01:00", nullptr},
      {"1677-09-21 00:12:43", nullptr},
      {"1677-09-21T00:12:43.145224191Z", nullptr},
      {"3000-01-01 00:00:00", nullptr},
      {"0001-01-01 00:00:00", nullptr},
      {"0000-01-01T00:00:00Z", nullptr},
      {"9999-12-31T23:59:59.999999999+23:59", nullptr},
  };
  for (const auto& [text, want] : cases) {
    auto got = parse_stored_datetime(text);
    ASSERT_EQ(got.has_value(), want != nullptr) << text << " -> " << (got ? format_datetime(*got) : "nothing");
    if (got) {
      EXPECT_EQ(format_datetime(*got), want) << text;
    }
  }
}

TEST(Records, CitationsRoundTripAndNonFiniteScore) {
  std::vector<Citation> list = {Citation{1, "d", "T", "s", 2, 3.5, 0.1},
                                Citation{std::numeric_limits<std::int64_t>::max(), "é", "\"q\"", "", {}, {}, -1}};
  auto text = citations_to_json(list);
  auto back = parse_citations(text);
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(*back, list);
  EXPECT_EQ(citations_to_json({}), "[]");

  const std::string nan_text = citations_to_json({Citation{1, "d", "T", "s", {}, {}, std::nan("")}});
  EXPECT_NE(nan_text.find("\"relevance_score\":null"), std::string::npos) << nan_text;
  EXPECT_FALSE(parse_citations(nan_text).ok());
}

TEST(Records, CitationListReadIsAllOrNothing) {
  const std::string ok1 =
      R"({"chunk_id":1,"document_id":"d","document_title":"t","content_snippet":"s","relevance_score":1})";
  const std::string ok2 =
      R"({"chunk_id":2,"document_id":"d","document_title":"t","content_snippet":"s","page_number":null,"timestamp":null,"relevance_score":0.5,"extra":[1,{"x":2}]})";
  struct Case {
    std::string text;
    int want;  // -1: the read fails
  };
  const Case cases[] = {
      {"[]", 0},
      {" \n[" + ok1 + "] \n", 1},
      {"[" + ok1 + "," + ok2 + "]", 2},
      {"[" + ok1 + "," + ok2 + "]x", -1},
      {"null", -1},
      {"", -1},
      {"{}", -1},
      {"[" + ok1 + ",1]", -1},
      {R"([{"chunk_id":1,"document_id":"d","document_title":"t","content_snippet":"s"}])", -1},
      {R"([{"chunk_id":1,"chunk_id":2,"document_id":"d","document_title":"t","content_snippet":"s","relevance_score":1}])",
       -1},
      {R"([{"chunk_id":1.5,"document_id":"d","document_title":"t","content_snippet":"s","relevance_score":1}])", -1},
      {R"([{"chunk_id":1,"document_id":"d","document_title":"t","content_snippet":"s","page_number":3000000000,"relevance_score":1}])",
       -1},
      {R"([{"chunk_id":1,"document_id":5,"document_title":"t","content_snippet":"s","relevance_score":1}])", -1},
      {R"([{"chunk_id":1,"document_id":"d","document_title":"t","content_snippet":"s","relevance_score":"1"}])", -1},
      {R"([{"chunk_id":1,"document_id":"d","document_title":"t","content_snippet":"s","relevance_score":1,"x":1,"x":2}])",
       1},
  };
  for (const auto& c : cases) {
    auto r = parse_citations(c.text);
    if (c.want < 0) {
      EXPECT_FALSE(r.ok()) << c.text;
      if (!r.ok()) {
        EXPECT_EQ(r.error().kind(), ErrorKind::Json);
      }
    } else {
      ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().to_string();
      EXPECT_EQ(static_cast<int>(r->size()), c.want) << c.text;
    }
  }
  auto two = parse_citations("[" + ok1 + "," + ok2 + "]");
  ASSERT_TRUE(two.ok());
  EXPECT_FALSE((*two)[0].page_number.has_value());
  EXPECT_FALSE((*two)[0].timestamp.has_value());
  EXPECT_EQ((*two)[1].relevance_score, 0.5);
}

}  // namespace
}  // namespace tessaryn
