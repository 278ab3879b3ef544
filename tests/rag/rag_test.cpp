// Retrieval and answers against a real store (sqlite-vec loaded) and the
// fake model service over HTTP.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "llm/prompts.h"
#include "rag/answer.h"
#include "rag/engine.h"
#include "rag/prompts.h"
#include "rag/retriever.h"
#include "support/fake_gemini.h"
#include "support/temp_dir.h"
#include "util/hash.h"
#include "util/id.h"
#include "util/log.h"

namespace fs = std::filesystem;
using namespace tessaryn;
using tessaryn::testing::FakeGemini;
using tessaryn::testing::ScriptedResponse;

TEST(MatchText, Forms) {
  struct Case {
    const char* query;
    const char* match;
  };
  const Case cases[] = {
      {"budget", "budget*"},
      {"How does caching work?", R"("How does caching work" OR How* OR does* OR caching* OR work*)"},
      {"?!* (\"-\")", ""},
      {"   ", ""},
      {"What's the budget?", R"("What's the budget" OR "What's"* OR the* OR budget*)"},
      {"cats OR dogs", R"("cats OR dogs" OR cats* OR "OR"* OR dogs*)"},
      {"or and not", R"("or and not" OR or* OR and* OR not*)"},
      {"3.5, maybe", R"("3.5, maybe" OR "3.5,"* OR maybe*)"},
      {"tl;dr: a+b", R"("tl dr  a b" OR tl* OR dr* OR a* OR b*)"},
      {"café  über", R"("café  über" OR café* OR über*)"},
      {"東京の天気", "東京の天気*"},
      {"snake_case", R"("snake case" OR snake* OR case*)"},
  };
  for (const auto& c : cases) EXPECT_EQ(rag::build_match_text(c.query), c.match) << c.query;
}

// Pasted text: the query keeps the first 64 distinct words (128 words at
// most), cut at a word; shorter questions keep their whole text.
TEST(MatchText, LongTextsAreCutAtTheWordLimits) {
  auto words_of = [](const std::string& match) {
    std::vector<std::string> terms;
    for (std::size_t at = match.find(" OR "); at != std::string::npos; at = match.find(" OR ", at + 4)) {
      std::size_t end = match.find(" OR ", at + 4);
      terms.push_back(match.substr(at + 4, end == std::string::npos ? std::string::npos : end - at - 4));
    }
    return terms;
  };
  auto numbered = [](std::size_t from, std::size_t to, const char* sep) {
    std::string text;
    for (std::size_t i = from; i < to; ++i) text += (i > from ? sep : "") + ("w" + std::to_string(i));
    return text;
  };

  // 64 distinct words, with repeats and a double space: unchanged.
  const std::string question = numbered(0, 64, " ") + "  w1 w2";
  std::string want = "\"" + question + "\"";
  for (std::size_t i = 0; i < 64; ++i) want += " OR w" + std::to_string(i) + "*";
  want += " OR w1* OR w2*";
  EXPECT_EQ(rag::build_match_text(question), want);

  // 20,000 words: cut before the 65th distinct one, phrase included.
  const std::string pasted = numbered(0, 20000, ",  ");
  const std::string cut = rag::build_match_text(pasted);
  auto terms = words_of(cut);
  ASSERT_EQ(terms.size(), 64u);
  EXPECT_EQ(terms.front(), "\"w0,\"*");
  EXPECT_EQ(terms.back(), "\"w63,\"*");
  EXPECT_EQ(cut.substr(0, cut.find(" OR ")), "\"" + numbered(0, 64, ",  ") + ",\"");

  // One word over and over: 128 terms.
  std::string same;
  for (int i = 0; i < 60000; ++i) same += "budget ";
  terms = words_of(rag::build_match_text(same));
  EXPECT_EQ(terms.size(), 128u);
  EXPECT_EQ(terms.back(), "budget*");
}

TEST(Citations, ExtractedInOrderOfFirstAppearance) {
  struct Case {
    const char* answer;
    std::vector<std::int64_t> ids;
  };
  const Case cases[] = {
      {"a [12] b [3] c [12]", {12, 3}},
      {"[] [ 4] [-5] [2.5] [x]", {}},
      {"[12][13]", {12, 13}},
      {"[007]", {7}},
      {"[12345678901234567890] [9223372036854775807]", {9223372036854775807}},
      {"[[8]]", {8}},
  };
  for (const auto& c : cases) EXPECT_EQ(rag::extract_citations(c.answer), c.ids) << c.answer;
}

TEST(ContextBlock, ElementsAndLayout) {
  std::vector<rag::ContextChunk> ctx = {
      {7, "Notes", "Alpha", 3, std::nullopt}, {8, "Talk \"x\"", "<b>", std::nullopt, 12.5}, {9, "Both", "c", 1, 12.0}};
  auto els = rag::format_context_chunks(ctx);
  EXPECT_EQ(els[0], R"(<chunk id="7" source="Notes" page="3">Alpha</chunk>)");
  EXPECT_EQ(els[1], R"(<chunk id="8" source="Talk "x"" timestamp="12.5"><b></chunk>)");
  EXPECT_EQ(els[2], R"(<chunk id="9" source="Both" page="1" timestamp="12">c</chunk>)");
  EXPECT_EQ(rag::build_user_text("Q?", {ctx[0], ctx[1]}), "<context>\n" + els[0] + "\n" + els[1] + "</context>\n\nQ?");
  EXPECT_EQ(rag::build_user_text("Q?", {}), "Q?");
  EXPECT_EQ(rag::format_seconds(0.1), "0.1");
  EXPECT_EQ(rag::format_seconds(1e21), "1000000000000000000000");
}

TEST(Snippet, CutAtTwoHundredBytesOnACharacterBoundary) {
  EXPECT_EQ(rag::content_snippet(std::string(200, 'a')), std::string(200, 'a'));
  EXPECT_EQ(rag::content_snippet(std::string(201, 'a')), std::string(200, 'a') + "...");
  std::string split = std::string(199, 'a') + "\xC3\xA9" + "tail";  // é spans bytes 200 and 201
  EXPECT_EQ(rag::content_snippet(split), std::string(199, 'a') + "...");
}

namespace {

class RagFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = Database::open(dir_ / "tessaryn.db", std::getenv("TESSARYN_BINARY_DIR"));
    ASSERT_TRUE(db.ok()) << db.error().to_string();
    db_ = *db;
    slot_ = std::make_shared<LlmClientSlot>(llm::LlmClient("test-key"));
    settings_ = std::make_shared<SharedSettings>(Settings{});
  }

  // Stores a document with its chunks and their fake-service embeddings.
  std::vector<std::int64_t> add_document(const std::string& title, const std::vector<std::string>& texts) {
    Document doc;
    doc.id = uuid_v4();
    doc.title = title;
    doc.file_path = (dir_ / (title + ".txt")).string();
    doc.file_type = DocumentType::Text;
    doc.file_hash = sha256_hex(title);
    doc.status = DocumentStatus::Completed;
    EXPECT_TRUE(db_->insert_document(doc).ok());
    std::vector<Chunk> chunks;
    std::vector<std::vector<float>> vectors;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      Chunk c;
      c.document_id = doc.id;
      c.chunk_index = static_cast<std::int32_t>(i);
      c.content = texts[i];
      c.token_count = 1;
      c.page_number = static_cast<std::int32_t>(i + 1);
      chunks.push_back(c);
      vectors.push_back(FakeGemini::embed_text(texts[i]));
    }
    auto ids = db_->insert_chunks(chunks);
    EXPECT_TRUE(ids.ok());
    EXPECT_TRUE(db_->insert_embeddings(*ids, vectors).ok());
    doc_ids_.push_back(doc.id);
    return *ids;
  }

  RagEngine engine() const { return RagEngine(db_, slot_, settings_); }
  rag::Retriever retriever() const { return rag::Retriever{*slot_->get(), db_}; }

  FakeGemini fake_;
  tessaryn::testing::ScopedBaseUrl url_{fake_.base_url()};
  tessaryn::testing::TempDir dir_{"tessaryn-rag"};
  std::shared_ptr<Database> db_;
  std::shared_ptr<LlmClientSlot> slot_;
  std::shared_ptr<SharedSettings> settings_;
  std::vector<std::string> doc_ids_;
};

}  // namespace

TEST_F(RagFixture, FusionScoresKindsAndOrder) {
  auto ids = add_document("Doc", {"one", "two", "three", "four"});
  auto r = retriever();
  std::vector<rag::Hit> vec = {{ids[0], SearchType::Vector}, {ids[1], SearchType::Vector}};
  std::vector<rag::Hit> fts = {{ids[0], SearchType::Fts}, {ids[2], SearchType::Fts}, {ids[3], SearchType::Fts}};
  auto fused = r.fuse_results(vec, fts, 10, std::nullopt);
  ASSERT_TRUE(fused.ok());
  ASSERT_EQ(fused->size(), 4u);
  EXPECT_EQ((*fused)[0].chunk.id, ids[0]);
  EXPECT_DOUBLE_EQ((*fused)[0].score, 2.0 / 61.0);
  EXPECT_EQ((*fused)[0].search_type, SearchType::Hybrid);
  EXPECT_EQ((*fused)[1].search_type, SearchType::Vector);  // rank 2 of the vector side: 1/62
  EXPECT_EQ((*fused)[2].search_type, SearchType::Fts);
  EXPECT_DOUBLE_EQ((*fused)[3].score, 1.0 / 63.0);

  // The cut comes before the filter; a filter fetches three times the limit.
  auto cut = r.fuse_results(vec, fts, 1, std::nullopt);
  ASSERT_EQ(cut->size(), 1u);
  auto filtered = r.fuse_results(vec, fts, 1, std::vector<std::string>{doc_ids_[0]});
  EXPECT_EQ(filtered->size(), 3u);
  EXPECT_TRUE(r.fuse_results(vec, fts, 5, std::vector<std::string>{})->empty());
  // A fused id whose chunk is gone is skipped.
  auto gone = r.fuse_results({{987654, SearchType::Vector}}, {}, 5, std::nullopt);
  EXPECT_TRUE(gone->empty());
}

TEST_F(RagFixture, RetrievalFindsBothSidesAndSurvivesAFailedEmbedding) {
  add_document("Budget", {"What's the budget for 2025? Forty thousand.", "The garden needs water."});
  auto r = retriever();
  auto both = r.retrieve_context("What's the budget?", 5, std::nullopt);
  ASSERT_TRUE(both.ok());
  ASSERT_FALSE(both->empty());
  EXPECT_EQ(both->front().search_type, SearchType::Hybrid);
  EXPECT_EQ(fake_.requests("batchEmbedContents").size(), 1u);
  auto body = nlohmann::json::parse(fake_.requests("batchEmbedContents")[0].body);
  EXPECT_EQ(body["requests"][0]["content"]["parts"][0]["text"], "What's the budget?");

  // No embedding: the full-text side alone still finds the apostrophe question.
  fake_.push("batchEmbedContents", ScriptedResponse::error(500, "down"));
  auto fts_only = r.retrieve_context("What's the budget?", 5, std::nullopt);
  ASSERT_TRUE(fts_only.ok());
  ASSERT_FALSE(fts_only->empty());
  for (const auto& hit : *fts_only) EXPECT_EQ(hit.search_type, SearchType::Fts);
  EXPECT_NE(fts_only->front().chunk.content.find("budget"), std::string::npos);

  fake_.push("batchEmbedContents", ScriptedResponse::error(500, "down"));
  auto quoted = r.retrieve_context("\"garden\" (water)", 5, std::nullopt);
  ASSERT_EQ(quoted->size(), 1u);
  EXPECT_EQ(r.retrieve_context("anything", 0, std::nullopt)->size(), 0u);
}

TEST_F(RagFixture, PunctuationOnlyAndPastedQuestions) {
  add_document("Budget", {"The budget for the garden project.", "Water the garden."});
  auto r = retriever();
  {
    // Nothing left for the full-text side: the store is not asked, so its
    // syntax-error warning is not logged; the vector side still runs.
    log::Capture cap;
    auto hits = r.search_keywords("?! \xF0\x9F\x99\x82 (*)", 10);
    ASSERT_TRUE(hits.ok());
    EXPECT_TRUE(hits->empty());
    auto found = r.retrieve_context("\xF0\x9F\x99\x82?!", 5, std::nullopt);
    ASSERT_TRUE(found.ok());
    EXPECT_EQ(cap.text().find("fts5"), std::string::npos) << cap.text();
    EXPECT_EQ(fake_.requests("batchEmbedContents").size(), 1u);
  }
  // A pasted text of 30,000 words still finds the chunk of its first words.
  std::string pasted = "garden budget";
  for (int i = 0; i < 30000; ++i) pasted += " filler" + std::to_string(i);
  auto hits = r.search_keywords(pasted, 10);
  ASSERT_TRUE(hits.ok());
  ASSERT_FALSE(hits->empty());
}

TEST_F(RagFixture, AnswerRequestHistoryCitationsAndStoredMessages) {
  auto ids = add_document("Plans", {"The launch is planned for March.", "Costs are estimated at 40k."});
  fake_.set_handler("generateContent", [&](const tessaryn::testing::RecordedRequest&) {
    return ScriptedResponse::text("Launch in March [" + std::to_string(ids[0]) + "], see [99] and [" +
                                  std::to_string(ids[0]) + "].");
  });
  auto e = engine();
  auto first = e.answer_query("When is the launch planned?", std::nullopt, 3, std::nullopt);
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  EXPECT_EQ(first->answer,
            "Launch in March [" + std::to_string(ids[0]) + "], see [99] and [" + std::to_string(ids[0]) + "].");
  ASSERT_EQ(first->citations.size(), 1u);
  EXPECT_EQ(first->citations[0].chunk_id, ids[0]);
  EXPECT_EQ(first->citations[0].document_title, "Plans");
  EXPECT_EQ(first->citations[0].content_snippet, "The launch is planned for March.");
  EXPECT_EQ(first->citations[0].page_number, 1);
  EXPECT_EQ(first->sources.size(), 2u);
  EXPECT_EQ(first->sources[0].chunk_id, ids[0]);

  auto gen = fake_.requests("generateContent");
  ASSERT_EQ(gen.size(), 1u);
  EXPECT_EQ(gen[0].model, "gemini-2.0-flash");
  auto req = nlohmann::json::parse(gen[0].body);
  EXPECT_EQ(req["system_instruction"]["parts"][0]["text"], llm::prompts::kAnswerSystem);
  EXPECT_EQ(req["generation_config"].dump(), R"({"max_output_tokens":2000,"temperature":0.7})");
  ASSERT_EQ(req["contents"].size(), 1u);
  std::string ctx = "<context>\n<chunk id=\"" + std::to_string(first->sources[0].chunk_id) +
                    "\" source=\"Plans\" page=\"" + std::to_string(*first->sources[0].page_number) + "\">" +
                    first->sources[0].content + "</chunk>\n<chunk id=\"" + std::to_string(first->sources[1].chunk_id) +
                    "\" source=\"Plans\" page=\"" + std::to_string(*first->sources[1].page_number) + "\">" +
                    first->sources[1].content + "</chunk></context>\n\nWhen is the launch planned?";
  EXPECT_EQ(req["contents"][0]["parts"][0]["text"], ctx);
  EXPECT_EQ(req["contents"][0]["role"], "user");

  auto conv = db_->get_conversation(first->conversation_id);
  ASSERT_TRUE(conv.ok() && conv->has_value());
  EXPECT_EQ((*conv)->title, "When is the launch planned?");
  auto msgs = db_->get_messages(first->conversation_id);
  ASSERT_EQ(msgs->size(), 2u);
  EXPECT_EQ((*msgs)[0].role, Role::User);
  EXPECT_EQ((*msgs)[1].role, Role::Assistant);
  EXPECT_EQ((*msgs)[1].citations, first->citations);

  // The second question carries the first exchange as history.
  auto second = e.answer_query("And the costs?", first->conversation_id, std::nullopt, std::nullopt);
  ASSERT_TRUE(second.ok());
  auto req2 = nlohmann::json::parse(fake_.requests("generateContent")[1].body);
  ASSERT_EQ(req2["contents"].size(), 3u);
  EXPECT_EQ(req2["contents"][0]["role"], "user");
  EXPECT_EQ(req2["contents"][0]["parts"][0]["text"], "When is the launch planned?");
  EXPECT_EQ(req2["contents"][1]["role"], "model");
  EXPECT_EQ(req2["contents"][1]["parts"][0]["text"], first->answer);
  EXPECT_EQ(db_->get_messages(first->conversation_id)->size(), 4u);
}

TEST_F(RagFixture, NothingFoundStoresNoMessage) {
  add_document("Doc", {"alpha beta"});
  auto e = engine();
  for (auto filter : {std::optional<std::vector<std::string>>(std::vector<std::string>{}),
                      std::optional<std::vector<std::string>>()}) {
    auto r = e.answer_query("alpha", std::nullopt, filter ? 5 : 0, filter);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->answer, rag::prompts::kNoInformation);
    EXPECT_TRUE(r->sources.empty());
    EXPECT_TRUE(db_->get_conversation(r->conversation_id)->has_value());
    EXPECT_TRUE(db_->get_messages(r->conversation_id)->empty());
  }
  EXPECT_TRUE(fake_.requests("generateContent").empty());
}

TEST_F(RagFixture, FailuresAndEmptyAnswers) {
  add_document("Doc", {"alpha beta"});
  auto e = engine();
  // Unknown conversation: the model is asked, storing the question fails.
  auto unknown = e.answer_query("alpha", std::string("no-such-conversation"), 5, std::nullopt);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().kind(), ErrorKind::Database);
  EXPECT_EQ(fake_.requests("generateContent").size(), 1u);

  // A reply without candidates: empty answer, both messages stored.
  fake_.push("generateContent", ScriptedResponse::json("{}"));
  auto empty = e.answer_query("alpha", std::nullopt, 5, std::nullopt);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->answer, "");
  EXPECT_TRUE(empty->citations.empty());
  EXPECT_EQ(db_->get_messages(empty->conversation_id)->size(), 2u);

  // The model's error comes back unchanged and nothing of the exchange is stored.
  fake_.push("generateContent", ScriptedResponse::error(401, "bad key"));
  auto denied = e.answer_query("alpha", std::nullopt, 5, std::nullopt);
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(denied.error().to_string(), "Invalid API key");

  slot_->set(std::nullopt);
  auto none = e.answer_query("alpha", std::nullopt, 5, std::nullopt);
  EXPECT_EQ(none.error().to_string(), "Configuration error: LLM client not configured");
}

TEST_F(RagFixture, TitlesLookedUpOnceAndUnknownWhenGone) {
  auto ids = add_document("Gone", {"delta one", "delta two"});
  auto e = engine();
  std::vector<SearchResult> results;
  for (auto id : ids) results.push_back({*db_->get_chunk(id).value(), 0.5, SearchType::Fts});
  ASSERT_TRUE(db_->delete_document(doc_ids_[0]).ok());
  auto built = e.build_retrieved_chunks(results);
  ASSERT_TRUE(built.ok());
  EXPECT_EQ((*built)[0].document_title, "Unknown");
  EXPECT_EQ((*built)[1].search_type, SearchType::Fts);
}

TEST(RagResponseJson, FieldOrder) {
  RagResponse r{"a", {}, {}, "c"};
  nlohmann::ordered_json j = r;
  EXPECT_EQ(j.dump(), R"({"answer":"a","citations":[],"sources":[],"conversation_id":"c"})");
}
