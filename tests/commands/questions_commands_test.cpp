// The question and search commands over a real store with vectors and the
// fake model service answering with citations of the chunks it was given.
#include <gtest/gtest.h>

#include <regex>

#include "commands_test_util.h"
#include "rag/prompts.h"

namespace tessaryn::testing {
namespace {

using nlohmann::json;

class QuestionCommands : public CommandFixture {
 protected:
  void SetUp() override {
    CommandFixture::SetUp();
    budget_ = add_document("Budget", {"The budget for 2024 is 5 million.", "Travel costs rose."});
    garden_ = add_document("Garden", {"Tomatoes need sun.", "The budget for seeds is small."});
    // Answers citing the first chunk of the context it was sent.
    fake_.set_handler("generateContent", [](const RecordedRequest& r) {
      std::smatch m;
      if (std::regex_search(r.body, m, std::regex(R"(<chunk id=\\"(\d+)\\")")))
        return ScriptedResponse::text("It is 5 million [" + m[1].str() + "].");
      return ScriptedResponse::text("No context.");
    });
  }
  std::size_t conversations() { return state_->db->list_conversations()->size(); }

  Document budget_, garden_;
};

TEST_F(QuestionCommands, WithoutAKeyNothingRuns) {
  const std::string config = "Configuration error: LLM client not configured";
  EXPECT_EQ(call("query", {{"query", "budget"}}).error, config);
  EXPECT_EQ(call("query_with_sources", {{"query", "budget"}}).error, config);
  EXPECT_EQ(call("search_documents", {{"request", {{"query", "budget"}}}}).error, config);
  EXPECT_EQ(call("hybrid_search", {{"query", "budget"}}).error, config);
  EXPECT_EQ(conversations(), 0u);
  EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(QuestionCommands, QueryCitesButOnlyQueryWithSourcesReturnsSources) {
  give_key();
  auto q = call("query", {{"query", "What is the budget?"}, {"maxChunks", 1}, {"documentIds", json::array()}});
  ASSERT_TRUE(q.ok) << q.error;
  std::vector<std::string> keys;
  for (const auto& [k, v] : q.value.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"answer", "citations", "sources", "conversation_id"}));
  ASSERT_EQ(q.value["citations"].size(), 1u);
  EXPECT_EQ(q.value["sources"], json::array());
  const auto& cite = q.value["citations"][0];
  EXPECT_TRUE(cite.contains("page_number") && cite["page_number"].is_null());
  EXPECT_TRUE(cite.contains("timestamp") && cite["timestamp"].is_null());

  // A conversation titled with the question, holding the question then the answer.
  const std::string conv = q.value["conversation_id"];
  EXPECT_EQ(call("get_conversation", {{"id", conv}}).value["title"], "What is the budget?");
  auto messages = call("get_conversation_messages", {{"conversationId", conv}}).value;
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0]["content"], "What is the budget?");
  EXPECT_EQ(messages[1]["citations"].size(), 1u);

  auto qs = call("query_with_sources", {{"query", "What is the budget?"}, {"conversationId", conv}});
  ASSERT_TRUE(qs.ok) << qs.error;
  EXPECT_EQ(qs.value["conversation_id"], conv);
  EXPECT_FALSE(qs.value["sources"].empty());
  EXPECT_EQ(qs.value["sources"][0]["search_type"], "hybrid");
  EXPECT_EQ(call("get_conversation_messages", {{"conversationId", conv}}).value.size(), 4u);
  // The second question carried the first exchange as history.
  auto reqs = fake_.requests("generateContent");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(json::parse(reqs[1].body)["contents"].size(), 3u);
}

TEST_F(QuestionCommands, LimitsAndFilters) {
  give_key();
  for (const json& args :
       {json{{"query", "budget"}, {"maxChunks", 0}}, json{{"query", "budget"}, {"documentIds", json::array()}}}) {
    auto a = call("query_with_sources", args);
    ASSERT_TRUE(a.ok) << a.error;
    EXPECT_EQ(a.value["answer"], rag::prompts::kNoInformation);
    EXPECT_EQ(a.value["citations"], json::array());
    EXPECT_EQ(a.value["sources"], json::array());
    EXPECT_EQ(call("get_conversation_messages", {{"conversationId", a.value["conversation_id"]}}).value, json::array());
  }
  EXPECT_EQ(conversations(), 2u);
  EXPECT_TRUE(fake_.requests("generateContent").empty());

  // Without maxChunks the setting decides how many chunks are sent and returned.
  state_->settings->write([](Settings& s) { s.max_context_chunks = 1; });
  auto by_setting = call("query_with_sources", {{"query", "budget"}, {"maxChunks", nullptr}});
  ASSERT_TRUE(by_setting.ok) << by_setting.error;
  EXPECT_EQ(by_setting.value["sources"].size(), 1u);
  auto explicit_limit = call("query_with_sources", {{"query", "budget"}, {"maxChunks", 3}});
  ASSERT_TRUE(explicit_limit.ok) << explicit_limit.error;
  EXPECT_EQ(explicit_limit.value["sources"].size(), 3u);

  auto filtered = call("query_with_sources", {{"query", "budget"}, {"documentIds", {garden_.id}}});
  ASSERT_TRUE(filtered.ok) << filtered.error;
  for (const auto& s : filtered.value["sources"]) EXPECT_EQ(s["document_id"], garden_.id);
  EXPECT_EQ(filtered.value["sources"][0]["document_title"], "Garden");
}

TEST_F(QuestionCommands, UnknownConversationIsAnsweredThenRejected) {
  give_key();
  auto a = call("query_with_sources", {{"query", "budget"}, {"conversationId", "no-such-conversation"}});
  ASSERT_FALSE(a.ok);
  EXPECT_EQ(a.error.rfind("Database error: ", 0), 0u) << a.error;
  EXPECT_EQ(fake_.requests("generateContent").size(), 1u);
  EXPECT_EQ(RawDb(state_->db->db_path()).count("SELECT COUNT(*) FROM messages"), 0);
}

TEST_F(QuestionCommands, Search) {
  give_key();
  auto object = call("search_documents", {{"request", {{"query", "budget"}, {"page", 2}}}});
  ASSERT_TRUE(object.ok) << object.error;
  std::vector<std::string> keys;
  for (const auto& [k, v] : object.value.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"chunks", "total"}));
  EXPECT_EQ(object.value["total"], object.value["chunks"].size());
  EXPECT_GE(object.value["total"], 2u);
  keys.clear();
  for (const auto& [k, v] : object.value["chunks"][0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"chunk", "score", "search_type"}));

  auto array = call("search_documents", {{"request", json::array({"budget", nullptr, nullptr})}});
  ASSERT_TRUE(array.ok) << array.error;
  EXPECT_EQ(array.value, object.value);

  const json empty = json::parse(R"({"chunks": [], "total": 0})");
  EXPECT_EQ(call("search_documents", {{"request", {{"query", "budget"}, {"limit", 0}}}}).value, empty);
  EXPECT_EQ(call("search_documents", {{"request", {{"query", "budget"}, {"document_ids", json::array()}}}}).value,
            empty);
  auto one = call("search_documents", {{"request", json::array({"budget", 1, {budget_.id}})}});
  ASSERT_TRUE(one.ok) << one.error;
  EXPECT_EQ(one.value["total"], 1);
  EXPECT_EQ(one.value["chunks"][0]["chunk"]["document_id"], budget_.id);

  auto hybrid = call("hybrid_search", {{"query", "budget"}, {"limit", 3}});
  ASSERT_TRUE(hybrid.ok) << hybrid.error;
  ASSERT_TRUE(hybrid.value.is_array());
  EXPECT_LE(hybrid.value.size(), 3u);
  EXPECT_FALSE(hybrid.value.empty());
  EXPECT_EQ(call("hybrid_search", {{"query", "budget"}, {"limit", 0}}).value, json::array());
  // No question was asked of the model and nothing was stored.
  EXPECT_TRUE(fake_.requests("generateContent").empty());
  EXPECT_EQ(conversations(), 0u);
}

}  // namespace
}  // namespace tessaryn::testing
