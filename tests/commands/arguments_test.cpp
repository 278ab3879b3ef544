// Argument reading of every kind, through the commands that read them: the
// exact rejection texts, absent and null optionals, and values that must
// never be taken for another kind.
#include <gtest/gtest.h>

#include <limits>

#include "commands/args.h"
#include "commands/command.h"
#include "commands_test_util.h"
#include "notifications/window.h"

namespace tessaryn::testing {
namespace {

using nlohmann::json;

std::string invalid(const std::string& key, const std::string& command, const std::string& reason) {
  return "invalid args `" + key + "` for command `" + command + "`: " + reason;
}
std::string missing(const std::string& key, const std::string& command) {
  return invalid(key, command, "command " + command + " missing required key " + key);
}

class Arguments : public CommandFixture {};

TEST_F(Arguments, RejectionTexts) {
  struct Case {
    const char* command;
    const char* args;
    std::string error;
  };
  const Case cases[] = {
      // text
      {"get_document", "{}", missing("id", "get_document")},
      {"get_document", R"({"document_id": "x", "Id": "x"})", missing("id", "get_document")},
      {"get_document", R"({"id": null})", invalid("id", "get_document", "invalid type: null, expected a string")},
      {"get_document", R"({"id": 5})", invalid("id", "get_document", "invalid type: integer `5`, expected a string")},
      {"get_document", R"({"id": true})",
       invalid("id", "get_document", "invalid type: boolean `true`, expected a string")},
      {"delete_document", R"({"id": ["a"]})",
       invalid("id", "delete_document", "invalid type: sequence, expected a string")},
      {"get_chunks_for_document", R"({"documentId": {}})",
       invalid("documentId", "get_chunks_for_document", "invalid type: map, expected a string")},
      {"get_chunks_for_document", R"({"document_id": "x"})", missing("documentId", "get_chunks_for_document")},
      {"rename_conversation", R"({"id": "x"})", missing("title", "rename_conversation")},
      {"rename_conversation", R"({"title": "x"})", missing("id", "rename_conversation")},
      {"validate_api_key", R"({"apiKey": 12})",
       invalid("apiKey", "validate_api_key", "invalid type: integer `12`, expected a string")},
      {"open_file_in_default_app", R"({"path": null})",
       invalid("path", "open_file_in_default_app", "invalid type: null, expected a string")},
      // optional text: only absence and null mean none
      {"create_conversation", R"({"title": 5})",
       invalid("title", "create_conversation", "invalid type: integer `5`, expected a string")},
      {"query", R"({"query": "q", "conversationId": false})",
       invalid("conversationId", "query", "invalid type: boolean `false`, expected a string")},
      // arguments are read in order: the first that fails is reported
      {"query_with_sources", R"({"maxChunks": -1})", missing("query", "query_with_sources")},
      // optional u64
      {"query_with_sources", R"({"query": "q", "maxChunks": -1})",
       invalid("maxChunks", "query_with_sources", "invalid value: integer `-1`, expected u64")},
      {"query_with_sources", R"({"query": "q", "maxChunks": 2.5})",
       invalid("maxChunks", "query_with_sources", "invalid type: floating point `2.5`, expected u64")},
      {"query_with_sources", R"({"query": "q", "maxChunks": "5"})",
       invalid("maxChunks", "query_with_sources", "invalid type: string \"5\", expected u64")},
      // above 2^64 - 1, and a whole number written as a float: no u64 either
      {"query_with_sources", R"({"query": "q", "maxChunks": 18446744073709551616})",
       invalid("maxChunks", "query_with_sources",
               "invalid type: floating point `18446744073709551616.0`, expected u64")},
      {"query_with_sources", R"({"query": "q", "maxChunks": 1e3})",
       invalid("maxChunks", "query_with_sources", "invalid type: floating point `1000.0`, expected u64")},
      {"hybrid_search", R"({"query": "q", "limit": -9223372036854775808})",
       invalid("limit", "hybrid_search", "invalid value: integer `-9223372036854775808`, expected u64")},
      // optional list of texts
      {"query_with_sources", R"({"query": "q", "documentIds": [1]})",
       invalid("documentIds", "query_with_sources", "invalid type: integer `1`, expected a string")},
      {"query_with_sources", R"({"query": "q", "documentIds": "a"})",
       invalid("documentIds", "query_with_sources", "invalid type: string \"a\", expected a sequence")},
      // list of texts
      {"focus_main_window_with_highlights", "{}", missing("documentIds", "focus_main_window_with_highlights")},
      {"focus_main_window_with_highlights", R"({"documentIds": null})",
       invalid("documentIds", "focus_main_window_with_highlights", "invalid type: null, expected a sequence")},
      {"focus_main_window_with_highlights", R"({"documentIds": ["a", null]})",
       invalid("documentIds", "focus_main_window_with_highlights", "invalid type: null, expected a string")},
      // records
      {"update_settings", "{}", missing("newSettings", "update_settings")},
      {"update_settings", R"({"newSettings": null})",
       invalid("newSettings", "update_settings", "invalid type: null, expected struct Settings")},
      {"update_settings", R"({"newSettings": {"embedding_model": "m"}})",
       invalid("newSettings", "update_settings", "missing field `ingestion_model`")},
      {"update_settings",
       R"({"newSettings": {"embedding_model": "m", "ingestion_model": "m", "reasoning_model": "m",
           "chunk_size": 1.5, "chunk_overlap": 1, "max_context_chunks": 1, "video_segment_duration": 1,
           "keyframe_interval": 1}})",
       invalid("newSettings", "update_settings", "invalid type: floating point `1.5`, expected u64")},
      {"update_settings", R"({"newSettings": ["m", "m"]})",
       invalid("newSettings", "update_settings", "invalid length 2, expected struct Settings with 18 elements")},
      {"search_documents", R"({"request": "budget"})",
       invalid("request", "search_documents", "invalid type: string \"budget\", expected struct SearchRequest")},
      {"search_documents", R"({"request": {"limit": 3}})",
       invalid("request", "search_documents", "missing field `query`")},
      {"search_documents", R"({"request": ["budget", null]})",
       invalid("request", "search_documents", "invalid length 2, expected struct SearchRequest with 3 elements")},
      {"search_documents", R"({"request": ["budget", null, null, null]})",
       invalid("request", "search_documents", "invalid length 4, expected fewer elements in array")},
      {"search_documents", R"({"request": {"query": "q", "limit": -1}})",
       invalid("request", "search_documents", "invalid value: integer `-1`, expected u64")},
      {"search_documents", R"({"request": [null, null, null]})",
       invalid("request", "search_documents", "invalid type: null, expected a string")},
      {"search_documents", R"({"request": {"query": "q", "document_ids": [3]}})",
       invalid("request", "search_documents", "invalid type: integer `3`, expected a string")},
  };
  for (const auto& c : cases) {
    auto a = call(c.command, json::parse(c.args));
    EXPECT_FALSE(a.ok) << c.command << " " << c.args;
    EXPECT_EQ(a.error, c.error) << c.command << " " << c.args;
  }
  // Nothing was created by any of the rejected calls.
  auto conversations = state_->db->list_conversations();
  ASSERT_TRUE(conversations.ok());
  EXPECT_TRUE(conversations->empty());
}

TEST_F(Arguments, AbsentAndNullOptionalsAreNone) {
  for (const char* args : {R"({})", R"({"title": null})"}) {
    auto a = call("create_conversation", json::parse(args));
    ASSERT_TRUE(a.ok) << a.error;
    EXPECT_TRUE(a.value["title"].is_null());
  }
  // Without a client the question fails in its body, after every argument was read.
  for (const char* args : {R"({"query": "q"})", R"({"query": "q", "conversationId": null, "maxChunks": null,
                                                    "documentIds": null})"}) {
    auto a = call("query_with_sources", json::parse(args));
    EXPECT_EQ(a.error, "Configuration error: LLM client not configured") << args;
  }
}

TEST_F(Arguments, ExtraAndInjectedKeysChangeNothing) {
  auto a = call("get_settings", json{{"state", 1}, {"app", "x"}, {"appHandle", nullptr}, {"window", "main"}});
  ASSERT_TRUE(a.ok) << a.error;
  EXPECT_EQ(a.value["chunk_size"], 512);
  // The calling window comes from the framework, never from the arguments.
  notifications::store_notification_content("notification-args-test", {"T", "M", std::nullopt, std::nullopt});
  auto ready = call("notification_window_ready", json{{"window", "notification-args-test"}}, "main");
  EXPECT_EQ(ready.error, "No notification data available");
  EXPECT_TRUE(notifications::take_notification_content("notification-args-test").has_value());
}

TEST_F(Arguments, HugeTextsAreReadWhole) {
  const std::string huge(10u << 20, 'x');
  auto created = call("create_conversation", json{{"title", "t"}});
  ASSERT_TRUE(created.ok) << created.error;
  const std::string id = created.value["id"];
  ASSERT_TRUE(call("rename_conversation", json{{"id", id}, {"title", huge}}).ok);
  auto got = call("get_conversation", json{{"id", id}});
  ASSERT_TRUE(got.ok) << got.error;
  EXPECT_EQ(got.value["title"].get<std::string>().size(), huge.size());
  auto none = call("get_document", json{{"id", huge}});
  ASSERT_TRUE(none.ok) << none.error;
  EXPECT_TRUE(none.value.is_null());
}

// The kinds no command of these groups reads yet, on the reader itself.
TEST(ArgumentKinds, UnsignedAndBooleanLimits) {
  const json args = {{"u32max", 4294967295ull},
                     {"u32over", 4294967296ull},
                     {"u64max", std::numeric_limits<std::uint64_t>::max()},
                     {"neg", -1},
                     {"frac", 0.5},
                     {"yes", true},
                     {"nul", nullptr},
                     {"text", "true"}};
  commands::Args a("update_capture_settings", args);
  EXPECT_EQ(a.u32("u32max").value(), 4294967295u);
  EXPECT_EQ(a.u32("u32over").error().to_string(),
            "invalid args `u32over` for command `update_capture_settings`: invalid value: integer `4294967296`, "
            "expected u32");
  EXPECT_EQ(a.u64("u64max").value(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(a.u32("neg").error().to_string(),
            "invalid args `neg` for command `update_capture_settings`: invalid value: integer `-1`, expected u32");
  EXPECT_EQ(a.u64("frac").error().to_string(),
            "invalid args `frac` for command `update_capture_settings`: invalid type: floating point `0.5`, "
            "expected u64");
  EXPECT_TRUE(a.boolean("yes").value());
  EXPECT_EQ(a.boolean("text").error().to_string(),
            "invalid args `text` for command `update_capture_settings`: invalid type: string \"true\", expected a "
            "boolean");
  EXPECT_EQ(a.boolean("absent").error().to_string(),
            "invalid args `absent` for command `update_capture_settings`: command update_capture_settings missing "
            "required key absent");
  EXPECT_EQ(a.optional_boolean("nul").value(), std::nullopt);
  EXPECT_EQ(a.optional_boolean("absent").value(), std::nullopt);
  EXPECT_FALSE(a.optional_boolean("text").ok());
  EXPECT_FALSE(a.u32("nul").ok());
}

}  // namespace
}  // namespace tessaryn::testing
