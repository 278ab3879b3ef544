// The framework's side of the commands: names matched exactly, each call a
// task of its own that answers once, the state taken from the application.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>

#include "commands_test_util.h"
#include "framework/app_internal.h"

namespace tessaryn::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

struct Delivered {
  bool ok = false;
  std::string text;  // the answer as the page receives it
};

class Dispatcher : public CommandFixture {
 protected:
  // Starts the call; the future holds its one answer.
  std::future<Delivered> start(framework::App& app, const std::string& name, json args, bool* handled = nullptr) {
    auto promise = std::make_shared<std::promise<Delivered>>();
    auto fut = promise->get_future();
    framework::Invocation inv;
    inv.command = name;
    inv.args = std::move(args);
    inv.window_label = "main";
    inv.responder = framework::Responder(name, [promise](bool ok, nlohmann::ordered_json v) {
      promise->set_value({ok, v.dump()});
    });
    bool h = commands::invoke_handler(app, inv);
    if (handled) *handled = h;
    if (!h) inv.responder.reject("unhandled");
    return fut;
  }
  Delivered run(framework::App& app, const std::string& name, json args = json::object()) {
    auto f = start(app, name, std::move(args));
    if (f.wait_for(20s) != std::future_status::ready) return {false, "no answer"};
    return f.get();
  }
};

TEST_F(Dispatcher, NamesAndAnswers) {
  framework::App app(std::make_unique<framework::App::Impl>());
  // Before the state is handed over, commands that need it say so.
  EXPECT_EQ(run(app, "get_settings").text, R"("Command get_settings cannot run: the application state is not set up")");
  EXPECT_EQ(run(app, "get_content_categories").text.substr(0, 24), R"(["Science & Technology",)");
  ASSERT_TRUE(app.manage(state_));

  for (const char* unknown : {"Get_Settings", "get_settings ", "get_setting", "", "plugin:x|y"}) {
    bool handled = true;
    auto f = start(app, unknown, json::object(), &handled);
    EXPECT_FALSE(handled) << unknown;
  }
  auto settings = run(app, "get_settings");
  ASSERT_TRUE(settings.ok) << settings.text;
  // Members keep the record's order on the way to the page.
  EXPECT_EQ(settings.text.rfind(R"({"gemini_api_key":null,"embedding_model":"gemini-embedding-001",)", 0), 0u)
      << settings.text;
  EXPECT_EQ(run(app, "delete_document", {{"id", "x"}}).text, "null");
  auto bad = run(app, "get_document", {{"id", 1.5}});
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.text,
            R"("invalid args `id` for command `get_document`: invalid type: floating point `1.5`, expected a string")");
}

TEST_F(Dispatcher, EveryCommandIsKnown) {
  const char* names[] = {"get_documents",
                         "get_document",
                         "delete_document",
                         "get_chunks_for_document",
                         "get_ingestion_stats",
                         "reset_database",
                         "open_file_in_default_app",
                         "categorize_document",
                         "categorize_all_documents",
                         "get_content_categories",
                         "get_store_write_refusal",
                         "get_conversations",
                         "get_conversation",
                         "get_conversation_messages",
                         "create_conversation",
                         "delete_conversation",
                         "rename_conversation",
                         "query",
                         "query_with_sources",
                         "search_documents",
                         "hybrid_search",
                         "ingest_file",
                         "ingest_directory",
                         "reingest_document",
                         "cancel_ingestion",
                         "get_ingestion_progress",
                         "get_ingestion_queue",
                         "get_watcher_status",
                         "start_watcher",
                         "stop_watcher",
                         "add_watched_folder",
                         "remove_watched_folder",
                         "toggle_auto_ingest",
                         "start_screen_capture",
                         "stop_screen_capture",
                         "capture_now",
                         "get_capture_status",
                         "get_running_applications",
                         "update_capture_settings",
                         "pause_screen_capture",
                         "resume_screen_capture",
                         "cleanup_old_captures",
                         "get_settings",
                         "update_settings",
                         "validate_api_key",
                         "get_api_key_unmasked",
                         "clear_api_key",
                         "notification_window_ready",
                         "test_notification",
                         "focus_main_window",
                         "focus_main_window_with_highlights"};
  EXPECT_EQ(commands::command_specs().size(), std::size(names));
  for (const char* n : names) EXPECT_NE(commands::find_command(n), nullptr) << n;
}

// Calls are not ordered: two key tests run at the same time.
TEST_F(Dispatcher, KeyTestsRunSideBySide) {
  framework::App app(std::make_unique<framework::App::Impl>());
  ASSERT_TRUE(app.manage(state_));
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  fake_.set_handler("generateContent", [&](const RecordedRequest& r) {
    std::unique_lock lock(mu);
    ++arrived;
    cv.notify_all();
    cv.wait_for(lock, 20s, [&] { return arrived >= 2; });
    return FakeGemini::default_generate(r);
  });
  auto a = start(app, "validate_api_key", {{"apiKey", "key-a"}});
  auto b = start(app, "validate_api_key", {{"apiKey", "key-b"}});
  ASSERT_EQ(a.wait_for(30s), std::future_status::ready);
  ASSERT_EQ(b.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(a.get().text, "true");
  EXPECT_EQ(b.get().text, "true");
  std::lock_guard lock(mu);
  EXPECT_EQ(arrived, 2);
}

}  // namespace
}  // namespace tessaryn::testing
