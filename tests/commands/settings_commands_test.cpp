// The settings and API-key commands against a real Secret Service (run under
// scripts/with-services.sh) and the fake model service: masking, the rules
// for the key in update_settings, every outcome of the key test, clearing,
// and key changes that race each other.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "commands/settings.h"
#include "commands_test_util.h"
#include "util/log.h"

namespace tessaryn::testing {
namespace {

using nlohmann::json;

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

json settings_args(const json& overrides = json::object()) {
  json s = {
      {"embedding_model", "e"}, {"ingestion_model", "i"},  {"reasoning_model", "r"},       {"chunk_size", 300},
      {"chunk_overlap", 30},    {"max_context_chunks", 7}, {"video_segment_duration", 60}, {"keyframe_interval", 0.5}};
  for (const auto& [k, v] : overrides.items()) s[k] = v;
  return json{{"newSettings", s}};
}

class SettingsCommands : public CommandFixture {
 protected:
  std::optional<std::string> stored_key() {
    return state_->settings->read([](const Settings& s) { return s.gemini_api_key; });
  }
  std::optional<std::string> client_key() {
    auto c = state_->llm_client->get();
    if (!c) return std::nullopt;
    return c->api_key();
  }
  std::optional<std::string> keyring() {
    auto r = state_->secrets.read();
    EXPECT_TRUE(r.ok()) << r.error().to_string();
    return r.ok() ? *r : std::nullopt;
  }
};

TEST_F(SettingsCommands, KeyIsMaskedByCharacters) {
  struct Case {
    std::string key;
    std::string shown;
  };
  const Case cases[] = {
      {"", "****"},
      {"12345678", "****"},
      {"123456789", "****6789"},
      {"AIzaSyA-very-long-key-1234", "****1234"},
      {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", "****"},  // 8 characters, 16 bytes
      {"k\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xF0\x9F\x94\x91xyz",
       "****\xF0\x9F\x94\x91xyz"},  // 9 characters
  };
  for (const auto& c : cases) {
    give_key(c.key);
    auto a = call("get_settings");
    ASSERT_TRUE(a.ok) << a.error;
    EXPECT_EQ(a.value["gemini_api_key"], c.shown) << c.key;
    EXPECT_EQ(stored_key(), c.key);
    auto plain = call("get_api_key_unmasked");
    EXPECT_EQ(plain.value, c.key);
  }
}

TEST_F(SettingsCommands, NoKeyIsNull) {
  auto a = call("get_settings");
  ASSERT_TRUE(a.ok);
  EXPECT_TRUE(a.value["gemini_api_key"].is_null());
  // Every field by name, in the record's order.
  std::vector<std::string> keys;
  for (const auto& [k, v] : a.value.items()) keys.push_back(k);
  EXPECT_EQ(keys.front(), "gemini_api_key");
  EXPECT_EQ(keys.size(), 18u);
  EXPECT_EQ(keys.back(), "capture_hotkey");
  EXPECT_TRUE(call("get_api_key_unmasked").value.is_null());
}

TEST_F(SettingsCommands, UpdateKeepsFoldersAndFollowsTheKeyRules) {
  state_->settings->write([](Settings& s) {
    s.watched_folders = {"/watched"};
    s.auto_ingest_enabled = true;
  });
  give_key("stored-key-1234");

  // A masked key (as get_settings gave it) keeps the stored key and its client.
  auto a = call("update_settings", settings_args({{"gemini_api_key", "****1234"},
                                                  {"watched_folders", json::array()},
                                                  {"auto_ingest_enabled", false},
                                                  {"capture_interval_secs", 5},
                                                  {"theme", "dark"}}));
  ASSERT_TRUE(a.ok) << a.error;
  EXPECT_TRUE(a.value.is_null());
  EXPECT_EQ(stored_key(), "stored-key-1234");
  EXPECT_EQ(client_key(), "stored-key-1234");
  Settings now = state_->settings->clone();
  EXPECT_EQ(now.watched_folders, std::vector<std::string>{"/watched"});
  EXPECT_TRUE(now.auto_ingest_enabled);
  EXPECT_EQ(now.chunk_size, 300u);
  EXPECT_EQ(now.capture_interval_secs, 5u);
  // Saved at once: the file without the key, the key in the credential store.
  const std::string file = read_file(settings_path(state_->app_data_dir));
  EXPECT_NE(file.find("\"chunk_size\": 300"), std::string::npos);
  EXPECT_EQ(file.find("stored-key"), std::string::npos);
  EXPECT_EQ(keyring(), "stored-key-1234");

  // A new text becomes the key and the client.
  ASSERT_TRUE(call("update_settings", settings_args({{"gemini_api_key", "new-key-5678"}})).ok);
  EXPECT_EQ(stored_key(), "new-key-5678");
  EXPECT_EQ(client_key(), "new-key-5678");
  EXPECT_EQ(keyring(), "new-key-5678");

  // The empty text is a key too.
  ASSERT_TRUE(call("update_settings", settings_args({{"gemini_api_key", ""}})).ok);
  EXPECT_EQ(stored_key(), "");
  EXPECT_EQ(client_key(), "");
  EXPECT_EQ(call("get_settings").value["gemini_api_key"], "****");

  // Absent or null removes the stored key but leaves the client in the slot.
  give_key("kept-client-key");
  ASSERT_TRUE(call("update_settings", settings_args({{"gemini_api_key", nullptr}})).ok);
  EXPECT_EQ(stored_key(), std::nullopt);
  EXPECT_EQ(client_key(), "kept-client-key");
  EXPECT_EQ(keyring(), std::nullopt);

  // A masked key with no stored key still gives no key.
  ASSERT_TRUE(call("update_settings", settings_args({{"gemini_api_key", "****anything"}})).ok);
  EXPECT_EQ(stored_key(), std::nullopt);

  // The array form: the fields in declaration order, the optional ones left off.
  ASSERT_TRUE(
      call("update_settings", json{{"newSettings", json::array({nullptr, "e2", "i2", "r2", 100, 10, 3, 30, 0.25})}})
          .ok);
  EXPECT_EQ(state_->settings->clone().embedding_model, "e2");
  EXPECT_EQ(state_->settings->clone().watched_folders, std::vector<std::string>{"/watched"});
}

// Every command that saves, with settings.json unwritable (a file where
// its folder belongs): the command fails with the save's error and leaves
// the record, the model client, the keyring and the watcher as they were.
TEST_F(SettingsCommands, FailedSaveLeavesEverythingAsBefore) {
  ASSERT_TRUE(call("validate_api_key", json{{"apiKey", "kept-key-1234"}}).ok);
  const std::filesystem::path folder = dir_ / "folder";
  std::filesystem::create_directories(folder);
  ASSERT_TRUE(call("add_watched_folder", json{{"folderPath", folder.string()}}).ok);
  const Settings before = state_->settings->clone();
  const std::filesystem::path other = dir_ / "other";
  std::filesystem::create_directories(other);
  std::ofstream(dir_ / "a-file") << "x";
  state_->app_data_dir = dir_ / "a-file" / "data";

  const std::pair<const char*, json> saves[] = {
      {"update_settings", settings_args({{"gemini_api_key", nullptr}, {"chunk_size", 999}})},
      {"update_settings", settings_args({{"gemini_api_key", "typed-key-5678"}})},
      {"validate_api_key", json{{"apiKey", "validated-key-9012"}}},
      {"clear_api_key", json::object()},
      {"add_watched_folder", json{{"folderPath", other.string()}}},
      {"remove_watched_folder", json{{"folderPath", folder.string()}}},
      {"toggle_auto_ingest", json{{"enabled", true}}},
  };
  for (const auto& [name, args] : saves) {
    SCOPED_TRACE(std::string(name) + " " + args.dump());
    auto a = call(name, args);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.error,
              "IO error: " + (dir_ / "a-file" / "data" / "settings.json").string() + ": Not a directory (os error 20)");
    EXPECT_EQ(write_settings_json(state_->settings->clone()), write_settings_json(before));
    EXPECT_EQ(client_key(), "kept-key-1234");
    EXPECT_EQ(keyring(), "kept-key-1234");
    EXPECT_FALSE(state_->watcher->is_running());
  }
  // The key in force still asks the questions.
  EXPECT_TRUE(call("query", json{{"query", "anything"}}).ok);
  auto embedded = fake_.requests("batchEmbedContents");
  ASSERT_FALSE(embedded.empty());
  EXPECT_TRUE(embedded.back().header("x-goog-api-key") == "kept-key-1234" ||
              embedded.back().query_param("key") == "kept-key-1234");
}

TEST_F(SettingsCommands, ValidatedKeyIsSentEncodedThenStored) {
  const std::string key = "a b&c=d/\xC3\xA9+%";
  auto a = call("validate_api_key", json{{"apiKey", key}});
  ASSERT_TRUE(a.ok) << a.error;
  EXPECT_EQ(a.value, true);
  auto reqs = fake_.requests("generateContent");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].model, "gemini-2.0-flash");
  EXPECT_EQ(reqs[0].query_param("key"), key);
  EXPECT_EQ(reqs[0].query, "key=a%20b%26c%3Dd%2F%C3%A9%2B%25");
  EXPECT_EQ(
      reqs[0].body,
      R"({"contents":[{"role":"user","parts":[{"text":"Say hello"}]}],"generation_config":{"max_output_tokens":10}})");
  EXPECT_EQ(stored_key(), key);
  EXPECT_EQ(client_key(), key);
  EXPECT_EQ(keyring(), key);
}

TEST_F(SettingsCommands, KeyTestOutcomes) {
  const std::string key = "secret-key-under-test";
  const std::string candidates_empty = R"({"candidates": []})";
  struct Case {
    ScriptedResponse response;
    std::string error;
  };
  const Case cases[] = {
      {ScriptedResponse::error(400, "API key not valid. Please pass a valid API key."),
       "LLM API error: API error 400 Bad Request: API key not valid. Please pass a valid API key."},
      {ScriptedResponse::error(401, "no"), "Invalid API key"},
      {ScriptedResponse::error(403, "no"), "Invalid API key"},
      {ScriptedResponse::json(R"({"error": {"message": "Quota exceeded for quota metric"}})", 429),
       "LLM API error: API quota exceeded. Please enable billing in Google AI Studio or wait for quota reset."},
      {ScriptedResponse::json(R"({"error": {"status": "RESOURCE_EXHAUSTED"}})", 429),
       "LLM API error: API quota exceeded. Please enable billing in Google AI Studio or wait for quota reset."},
      {ScriptedResponse::json("slow down", 429), "Rate limit exceeded: retry after 60 seconds"},
      {ScriptedResponse::json("<html>boom</html>", 500),
       "LLM API error: API error 500 Internal Server Error: <html>boom</html>"},
      {ScriptedResponse::json("", 599), "LLM API error: API error 599 <unknown status code>: "},
      {ScriptedResponse::json(R"({"error": {"message": "billing account required"}})"),
       "LLM API error: Billing not enabled. Please set up billing in Google AI Studio to use the API."},
      {ScriptedResponse::json(R"({"error": {"message": "models/gemini-2.0-flash is not found for v1beta"}})"),
       "LLM API error: Model not available. Please ensure gemini-2.0-flash is enabled for your API key."},
      {ScriptedResponse::json(R"({"error": {"message": "the model does not exist"}})"),
       "LLM API error: Model not available. Please ensure gemini-2.0-flash is enabled for your API key."},
      {ScriptedResponse::json(R"({"error": {"message": "Something else"}})"), "LLM API error: Something else"},
      {ScriptedResponse::json(R"({"error": "flat"})"), "LLM API error: Unknown API error"},
      {ScriptedResponse::text("   \n"),
       "LLM API error: API returned empty response. Please verify your API key has proper permissions."},
      {ScriptedResponse::json(R"({"candidates": [{"finishReason": "MAX_TOKENS"}]})"),
       "LLM API error: API returned empty response. Please verify your API key has proper permissions."},
      {ScriptedResponse::json(candidates_empty),
       "LLM API error: API returned no response. This may indicate a billing or quota issue."},
      {ScriptedResponse::json("{}"),
       "LLM API error: API returned no response. This may indicate a billing or quota issue."},
      {ScriptedResponse::json(R"({"candidates": [], "promptFeedback": {"blockReason": "SAFETY"}})"),
       "LLM API error: Request blocked: SAFETY"},
      {ScriptedResponse::json("not json at all"), "LLM API error: Invalid API response: not json at all"},
      {ScriptedResponse::json(R"({"error": {"message": "key secret-key-under-test is wrong"}})", 400),
       "LLM API error: API error 400 Bad Request: key [redacted] is wrong"},
  };
  give_key("old-key");
  log::set_filter(log::Filter::default_filter());
  log::Capture cap;
  for (const auto& c : cases) {
    fake_.push("generateContent", c.response);
    auto a = call("validate_api_key", json{{"apiKey", key}});
    EXPECT_FALSE(a.ok) << c.response.body;
    EXPECT_EQ(a.error, c.error) << c.response.status << " " << c.response.body;
    // A failed test changes nothing.
    EXPECT_EQ(stored_key(), "old-key");
    EXPECT_EQ(client_key(), "old-key");
  }
  EXPECT_EQ(cap.text().find(key), std::string::npos);
  for (const char* line : {"tessaryn_lib::llm::client: API validation failed: 500 Internal Server Error - <html>",
                           "tessaryn_lib::llm::client: API returned error in body: Something else",
                           "tessaryn_lib::llm::client: API blocked request: SAFETY",
                           "tessaryn_lib::llm::client: API returned empty candidates: {}",
                           "tessaryn_lib::llm::client: Failed to parse API response: "})
    EXPECT_NE(cap.text().find(line), std::string::npos) << line;
}

TEST_F(SettingsCommands, TransportErrorCarriesNoAddressNorKey) {
  const int port = [] {
    FakeGemini gone;
    return gone.port();
  }();
  ScopedBaseUrl closed("http://127.0.0.1:" + std::to_string(port) + "/v1beta/models");
  auto a = call("validate_api_key", json{{"apiKey", "secret-transport-key"}});
  ASSERT_FALSE(a.ok);
  EXPECT_EQ(a.error.rfind("HTTP error: ", 0), 0u) << a.error;
  EXPECT_EQ(a.error.find("secret-transport-key"), std::string::npos) << a.error;
  EXPECT_EQ(a.error.find("?key"), std::string::npos) << a.error;
  EXPECT_EQ(stored_key(), std::nullopt);
}

TEST_F(SettingsCommands, ClearedKeyStopsQuestions) {
  ASSERT_TRUE(call("validate_api_key", json{{"apiKey", "to-be-cleared"}}).ok);
  EXPECT_EQ(keyring(), "to-be-cleared");
  auto a = call("clear_api_key");
  ASSERT_TRUE(a.ok) << a.error;
  EXPECT_TRUE(a.value.is_null());
  EXPECT_EQ(stored_key(), std::nullopt);
  EXPECT_EQ(client_key(), std::nullopt);
  EXPECT_EQ(keyring(), std::nullopt);
  EXPECT_EQ(call("query", json{{"query", "anything"}}).error, "Configuration error: LLM client not configured");
  EXPECT_TRUE(state_->db->list_conversations()->empty());
}

// Key changes racing each other never leave the slot's client and the stored
// key belonging to different keys.
TEST_F(SettingsCommands, RacingKeyChangesStayTogether) {
  constexpr int kRounds = 25;
  constexpr int kThreads = 6;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        const std::string key = "key-" + std::to_string(round) + "-" + std::to_string(t);
        switch (t % 3) {
          case 0:
            (void)call("update_settings", settings_args({{"gemini_api_key", key}}));
            break;
          case 1:
            (void)call("validate_api_key", json{{"apiKey", key}});
            break;
          default:
            (void)call("clear_api_key");
            break;
        }
      });
    }
    for (auto& th : threads) th.join();
    ASSERT_EQ(stored_key(), client_key()) << "round " << round;
    ASSERT_EQ(keyring(), stored_key()) << "round " << round;
  }
}

}  // namespace
}  // namespace tessaryn::testing
