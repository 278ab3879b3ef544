// Document, statistics and categorisation commands against a real store file
// and the fake model service.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>

#include "commands/database.h"
#include "commands_test_util.h"
#include "llm/prompts.h"
#include "util/log.h"

namespace tessaryn::testing {
namespace {

using nlohmann::json;

class DocumentCommands : public CommandFixture {
 protected:
  RawDb raw() { return RawDb(state_->db->db_path()); }
  // Moves a document's updated_at back so ordering by it is unambiguous.
  void age(const std::string& id, const std::string& when = "2020-01-01 00:00:00") {
    raw().exec("UPDATE documents SET updated_at = '" + when + "' WHERE id = '" + id + "'");
  }
  void set_metadata(const std::string& id, const std::string& text) {
    raw().exec("UPDATE documents SET metadata = '" + text + "' WHERE id = '" + id + "'");
  }
  std::string metadata_text(const std::string& id) {
    return raw().scalar("SELECT metadata FROM documents WHERE id = '" + id + "'").value_or("<none>");
  }
  std::vector<std::string> listed_ids() {
    std::vector<std::string> out;
    for (const auto& d : call("get_documents").value) out.push_back(d["id"]);
    return out;
  }
};

TEST_F(DocumentCommands, EmptyStore) {
  auto docs = call("get_documents");
  ASSERT_TRUE(docs.ok) << docs.error;
  EXPECT_EQ(docs.value, json::array());
  auto stats = call("get_ingestion_stats");
  ASSERT_TRUE(stats.ok);
  EXPECT_EQ(stats.value.dump(),
            R"({"total_documents":0,"completed_documents":0,"failed_documents":0,"pending_documents":0,)"
            R"("processing_documents":0,"total_chunks":0,"total_size_bytes":0})");
}

TEST_F(DocumentCommands, ReadAndDelete) {
  Document a = add_document("Alpha", {"one", "two", "three"});
  Document b = add_document("Beta", {"four"});
  age(a.id);

  EXPECT_EQ(listed_ids(), (std::vector<std::string>{b.id, a.id}));
  auto got = call("get_document", json{{"id", a.id}});
  ASSERT_TRUE(got.ok) << got.error;
  EXPECT_EQ(got.value["title"], "Alpha");
  EXPECT_EQ(got.value["file_type"], "text");
  EXPECT_EQ(got.value["metadata"], json::object());

  auto chunks = call("get_chunks_for_document", json{{"documentId", a.id}});
  ASSERT_TRUE(chunks.ok);
  ASSERT_EQ(chunks.value.size(), 3u);
  EXPECT_EQ(chunks.value[0]["content"], "one");
  EXPECT_EQ(chunks.value[2]["chunk_index"], 2);
  EXPECT_EQ(call("get_ingestion_stats").value["total_chunks"], 4);

  for (int i = 0; i < 2; ++i) {
    auto del = call("delete_document", json{{"id", a.id}});
    ASSERT_TRUE(del.ok) << del.error;
    EXPECT_TRUE(del.value.is_null());
  }
  EXPECT_TRUE(call("get_document", json{{"id", a.id}}).value.is_null());
  EXPECT_EQ(call("get_chunks_for_document", json{{"documentId", a.id}}).value, json::array());
  auto stats = call("get_ingestion_stats").value;
  EXPECT_EQ(stats["total_chunks"], 1);
  EXPECT_EQ(stats["total_documents"], 1);
  EXPECT_EQ(stats["completed_documents"], 1);
  EXPECT_EQ(stats["total_size_bytes"], 1234);
  EXPECT_EQ(raw().count("SELECT COUNT(*) FROM vec_chunks"), 1);
  // Unknown ids are no error.
  EXPECT_TRUE(call("get_document", json{{"id", "no-such-id"}}).value.is_null());
  EXPECT_TRUE(call("delete_document", json{{"id", "no-such-id"}}).ok);
}

TEST_F(DocumentCommands, DeleteWaitsForTheFilesIngestion) {
  Document doc = add_document("Busy", {"being ingested"});
  std::optional<ingestion::PathLease> lease = state_->ingestion->lease_path(doc.file_path);
  auto deletion = std::async(std::launch::async, [&] { return call("delete_document", json{{"id", doc.id}}); });
  EXPECT_EQ(deletion.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  EXPECT_EQ(call("get_document", json{{"id", doc.id}}).value["id"], doc.id);
  lease.reset();
  auto del = deletion.get();
  ASSERT_TRUE(del.ok) << del.error;
  EXPECT_TRUE(call("get_document", json{{"id", doc.id}}).value.is_null());
  EXPECT_EQ(state_->ingestion->lease_users(doc.file_path), 0u);
}

TEST_F(DocumentCommands, StoreErrorsAreDatabaseErrors) {
  Document doc = add_document("Doomed", {"x"});
  raw().exec("DROP TABLE chunks_fts");
  raw().exec("DROP TABLE messages");
  raw().exec("DROP TABLE chunks");
  for (auto [name, args] :
       {std::pair{"get_ingestion_stats", json::object()}, std::pair{"delete_document", json{{"id", doc.id}}}}) {
    auto a = call(name, args);
    ASSERT_FALSE(a.ok) << name;
    EXPECT_EQ(a.error.rfind("Database error: ", 0), 0u) << a.error;
  }
  // The failed deletion left the document in place.
  EXPECT_EQ(call("get_document", json{{"id", doc.id}}).value["id"], doc.id);
}

TEST(Categories, SampleAndMatching) {
  auto chunks_of = [](std::vector<std::size_t> sizes) {
    std::vector<Chunk> out;
    for (std::size_t i = 0; i < sizes.size(); ++i)
      out.push_back(make_chunk("d", static_cast<int>(i), std::string(sizes[i], static_cast<char>('a' + i))));
    return out;
  };
  EXPECT_EQ(commands::content_sample(chunks_of({3000, 10})).size(), 3002u);
  EXPECT_EQ(commands::content_sample(chunks_of({2500, 10})), std::string(2500, 'a') + "\n\n");
  EXPECT_EQ(commands::content_sample(chunks_of({100, 100, 100, 100, 100, 100})).size(), 510u);
  EXPECT_EQ(commands::content_sample(chunks_of({1000, 996, 5})).size(), 2007u);  // exactly 2000 goes on
  EXPECT_EQ(commands::content_sample(chunks_of({1000, 997, 5})).size(), 2001u);  // 2001 stops
  EXPECT_EQ(commands::content_sample({}), "");

  struct Case {
    const char* answer;
    const char* category;
  };
  const Case cases[] = {
      {"other", "Other"},
      {"  Health & Medicine  ", "Health & Medicine"},
      {"health & medicine\n", "Health & Medicine"},
      {"SCIENCE & TECHNOLOGY", "Science & Technology"},
      {"Health and Medicine", "Other"},
      {"Health & Medicine.", "Other"},
      {"Category: Food & Cooking", "Other"},
      {"", "Other"},
      {"Environment & Nature\r\n", "Environment & Nature"},
  };
  for (const auto& c : cases) EXPECT_EQ(commands::match_category(c.answer), c.category) << c.answer;
}

TEST_F(DocumentCommands, ContentCategoriesTable) {
  auto a = call("get_content_categories");
  ASSERT_TRUE(a.ok);
  ASSERT_EQ(a.value.size(), 15u);
  EXPECT_EQ(a.value.front(), "Science & Technology");
  EXPECT_EQ(a.value.back(), "Other");
}

TEST_F(DocumentCommands, CategorizeOneDocument) {
  give_key();
  Document doc = add_document("Field notes", {"Cells divide.", "Mitochondria make energy."});
  set_metadata(doc.id, R"({"source_app":"x","content_category":"Other"})");
  age(doc.id);
  Document other = add_document("Other doc", {"text"});
  fake_.push("generateContent", ScriptedResponse::text(" science & technology \n"));

  auto a = call("categorize_document", json{{"documentId", doc.id}});
  ASSERT_TRUE(a.ok) << a.error;
  EXPECT_EQ(a.value.dump(), R"({"category":"Science & Technology","confidence":1.0})");

  auto reqs = fake_.requests("generateContent");
  ASSERT_EQ(reqs.size(), 1u);
  auto body = json::parse(reqs[0].body);
  EXPECT_EQ(body["contents"][0]["parts"][0]["text"],
            "Analyze this document and categorize it into ONE of these categories:\n- Science & Technology\n"
            "- Business & Finance\n- Health & Medicine\n- Education & Learning\n- Arts & Entertainment\n"
            "- News & Current Events\n- Legal & Compliance\n- Personal & Lifestyle\n- Travel & Geography\n"
            "- Food & Cooking\n- Sports & Fitness\n- History & Culture\n- Politics & Government\n"
            "- Environment & Nature\n- Other\n\nDocument title: Field notes\nContent sample:\n"
            "Cells divide.\n\nMitochondria make energy.\n\n\n\nRespond with ONLY the category name, nothing else.");
  EXPECT_EQ(body["contents"].size(), 1u);
  EXPECT_EQ(body["system_instruction"]["parts"][0]["text"],
            "You are a document categorization assistant. Respond with only the category name.");
  EXPECT_EQ(body["generation_config"].dump(), R"({"max_output_tokens":50,"temperature":0.1})");

  // The other keys stay; the document moves to the top of the list.
  EXPECT_EQ(json::parse(metadata_text(doc.id)),
            json::parse(R"({"source_app":"x","content_category":"Science & Technology"})"));
  EXPECT_EQ(listed_ids().front(), doc.id);
  (void)other;

  // Null metadata becomes an object holding only the category.
  Document bare = add_document("Bare", {"recipe"});
  set_metadata(bare.id, "null");
  fake_.push("generateContent", ScriptedResponse::text("Food & Cooking"));
  ASSERT_TRUE(call("categorize_document", json{{"documentId", bare.id}}).ok);
  EXPECT_EQ(metadata_text(bare.id), R"({"content_category":"Food & Cooking"})");
}

TEST_F(DocumentCommands, CategorizeFailures) {
  Document empty = add_document("Empty", {});
  Document full = add_document("Full", {"words"});
  EXPECT_EQ(call("categorize_document", json{{"documentId", "missing-id"}}).error,
            "Not found: Document not found: missing-id");
  EXPECT_EQ(call("categorize_document", json{{"documentId", empty.id}}).error, "Document has no content to categorize");
  EXPECT_EQ(call("categorize_document", json{{"documentId", full.id}}).error,
            "Configuration error: LLM client not configured");
  give_key();
  fake_.push("generateContent", ScriptedResponse::error(401, "bad key"));
  EXPECT_EQ(call("categorize_document", json{{"documentId", full.id}}).error, "Invalid API key");
  EXPECT_EQ(metadata_text(full.id), "{}");
  // An answer without candidates is an empty answer, which names no category.
  fake_.push("generateContent", ScriptedResponse::json("{}"));
  EXPECT_EQ(call("categorize_document", json{{"documentId", full.id}}).value["category"], "Other");
}

// A stored metadata value that cannot hold a key fails clearly and is left alone.
TEST_F(DocumentCommands, MetadataThatIsNoObject) {
  give_key();
  Document doc = add_document("Odd", {"content"});
  for (const char* stored : {"[1,2]", "\"text\"", "7", "true"}) {
    set_metadata(doc.id, stored);
    auto a = call("categorize_document", json{{"documentId", doc.id}});
    EXPECT_EQ(a.error, "Metadata of document " + doc.id + " is not a JSON object; no category can be stored in it");
    EXPECT_EQ(metadata_text(doc.id), stored);
  }
  EXPECT_TRUE(fake_.requests("generateContent").empty());

  log::set_filter(log::Filter::default_filter());
  log::Capture cap;
  Document fine = add_document("Fine", {"stocks"});
  fake_.push("generateContent", ScriptedResponse::text("Business & Finance"));
  auto all = call("categorize_all_documents");
  ASSERT_TRUE(all.ok) << all.error;
  EXPECT_EQ(all.value, json::parse(R"([[")" + fine.id + R"(", "Business & Finance"]])"));
  EXPECT_EQ(metadata_text(doc.id), "true");
  EXPECT_EQ(count_lines(cap, "WARN tessaryn_lib::commands::database: Skipping document " + doc.id), 1) << cap.text();
}

TEST_F(DocumentCommands, CategorizeAll) {
  // Listed order: newest first.
  Document stored_other = add_document("Stored other", {"x"});
  Document stored_number = add_document("Stored number", {"x"});
  Document stored_null = add_document("Stored null", {"x"});
  Document no_chunks = add_document("No chunks", {});
  Document fails = add_document("Fails", {"x"});
  Document asks = add_document("Asks", {"the match"});
  set_metadata(stored_other.id, R"({"content_category":"Other"})");
  set_metadata(stored_number.id, R"({"content_category":5})");
  set_metadata(stored_null.id, R"({"content_category":null})");
  const std::string times[] = {"2020-01-06 00:00:00", "2020-01-05 00:00:00", "2020-01-04 00:00:00",
                               "2020-01-03 00:00:00", "2020-01-02 00:00:00", "2020-01-01 00:00:00"};
  const Document* order[] = {&stored_other, &stored_number, &stored_null, &no_chunks, &fails, &asks};
  for (int i = 0; i < 6; ++i) age(order[i]->id, times[i]);

  // Without a client only what is stored comes back, and no error.
  auto offline = call("categorize_all_documents");
  ASSERT_TRUE(offline.ok) << offline.error;
  EXPECT_EQ(offline.value,
            json::array({json::array({stored_other.id, "Other"}), json::array({stored_number.id, "Other"}),
                         json::array({stored_null.id, "Other"})}));
  EXPECT_TRUE(fake_.requests("generateContent").empty());

  give_key();
  fake_.set_handler("generateContent", [](const RecordedRequest& r) {
    if (r.body.find("Document title: Fails") != std::string::npos) return ScriptedResponse::error(500, "boom");
    return ScriptedResponse::text("Sports & Fitness");
  });
  log::set_filter(log::Filter::default_filter());
  log::Capture cap;
  auto a = call("categorize_all_documents");
  ASSERT_TRUE(a.ok) << a.error;
  EXPECT_EQ(a.value, json::array({json::array({stored_other.id, "Other"}), json::array({stored_number.id, "Other"}),
                                  json::array({stored_null.id, "Other"}), json::array({asks.id, "Sports & Fitness"})}));
  EXPECT_EQ(fake_.requests("generateContent").size(), 2u);
  EXPECT_EQ(count_lines(cap, "WARN tessaryn_lib::commands::database: Failed to categorize document " + fails.id +
                                 ": LLM API error: API error 500 Internal Server Error: "),
            1)
      << cap.text();
  // Stored values that are no text are reported as "Other" and left as they were.
  EXPECT_EQ(metadata_text(stored_number.id), R"({"content_category":5})");
  EXPECT_EQ(metadata_text(asks.id), R"({"content_category":"Sports & Fitness"})");
  EXPECT_EQ(listed_ids().front(), asks.id);
}

}  // namespace
}  // namespace tessaryn::testing
