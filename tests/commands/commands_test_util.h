// A shared state for the command tests: a real store file with sqlite-vec, a
// settings record with its own credential-store entry, the model-client slot
// and the answer engine, with the fake model service behind it. Commands are
// called by name with a JSON arguments object, as the page calls them.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "app/state/app_state.h"
#include "capture/manager.h"
#include "capture/virtual_clock.h"
#include "commands/dispatcher.h"
#include "commands/notification.h"
#include "ingestion/pipeline/manager.h"
#include "ingestion/watch/watcher_manager.h"
#include "llm/client_slot.h"
#include "rag/engine.h"
#include "storage/store_test_util.h"
#include "support/fake_gemini.h"
#include "support/recording_app.h"
#include "support/temp_dir.h"
#include "util/id.h"

namespace tessaryn::testing {

// What the page would receive: the value, or the rejection text.
struct Answer {
  bool ok = false;
  nlohmann::ordered_json value;
  std::string error;
};

inline Answer answer_of(const commands::Reply& r) {
  if (r.ok()) return {true, r.value(), {}};
  return {false, nullptr, r.error().to_string()};
}

// Windows that only record what was asked of them; each request can be made
// to fail with a framework error.
class RecordingDesktop : public commands::Desktop {
 public:
  struct Window : commands::WindowControl {
    Window(RecordingDesktop* d, std::string l) : desk(d), label(std::move(l)) {}
    Status show() override { return desk->request(label + ".show"); }
    Status unminimize() override { return desk->request(label + ".unminimize"); }
    Status set_focus() override { return desk->request(label + ".set_focus"); }
    RecordingDesktop* desk;
    std::string label;
  };

  std::unique_ptr<commands::WindowControl> window(std::string_view label) override {
    std::lock_guard lock(mu);
    for (const auto& w : windows)
      if (w == label) return std::make_unique<Window>(this, std::string(label));
    return nullptr;
  }
  Status emit(std::string_view event, const nlohmann::json& payload) override {
    TRY_STATUS(request("emit " + std::string(event) + " " + payload.dump()));
    return ok_status();
  }
  Status open_notification(notifications::NotificationContent content) override {
    TRY_STATUS(request("open " + content.title));
    std::lock_guard lock(mu);
    opened.push_back(std::move(content));
    return ok_status();
  }
  void sleep(std::chrono::milliseconds d) override { (void)request("sleep " + std::to_string(d.count())); }

  Status request(const std::string& what) {
    std::lock_guard lock(mu);
    log.push_back(what);
    if (what == fail_on) return AppError::framework("window request refused: " + what);
    return ok_status();
  }
  std::vector<std::string> requests() {
    std::lock_guard lock(mu);
    return log;
  }

  std::mutex mu;
  std::vector<std::string> windows = {"main"};
  std::string fail_on;
  std::vector<std::string> log;
  std::vector<notifications::NotificationContent> opened;
};

class CommandFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = std::make_shared<AppState>();
    state_->app_data_dir = dir_ / "data";
    std::filesystem::create_directories(state_->app_data_dir);
    state_->db = open_store(state_->app_data_dir / "tessaryn.db");
    ASSERT_TRUE(state_->db);
    state_->llm_client = std::make_shared<LlmClientSlot>();
    state_->settings = std::make_shared<SharedSettings>(Settings{});
    state_->rag = std::make_shared<RagEngine>(state_->db, state_->llm_client, state_->settings);
    state_->secrets = platform::SecretStore("tessaryn-commands-test-" + uuid_v4());
    ingestion::ManagerOptions options;
    options.cooldown = std::chrono::milliseconds(1);
    state_->ingestion =
        std::make_shared<ingestion::IngestionManager>(state_->db, state_->llm_client, state_->settings, options);
    state_->watcher = std::make_shared<ingestion::WatcherManager>();
    auto capture = capture::CaptureManager::create(state_->app_data_dir, state_->db, state_->llm_client,
                                                   state_->ingestion, clock_);
    ASSERT_TRUE(capture.ok()) << capture.error().to_string();
    state_->capture = std::move(capture).value();
  }
  void TearDown() override {
    if (state_ && state_->capture) state_->capture->stop_scheduler();
    if (state_ && state_->watcher) state_->watcher->stop();
    // An ingestion still running would meet the fake service gone and wait
    // it out, past the end of the test: let it finish while the fake answers.
    if (state_ && state_->ingestion) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
      while ((state_->ingestion->is_processing() || state_->ingestion->queue_len() > 0) &&
             std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      EXPECT_FALSE(state_->ingestion->is_processing()) << "an ingestion outlived its test";
    }
    if (state_) (void)state_->secrets.remove();
  }

  // Puts a client for `key` into the slot, as a known key would.
  void give_key(const std::string& key = "test-key") {
    state_->settings->write([&](Settings& s) { s.gemini_api_key = key; });
    state_->set_llm_client(key);
  }

  Answer call(std::string_view name, const nlohmann::json& args = nlohmann::json::object(),
              const std::string& window = "main") {
    const commands::CommandSpec* spec = commands::find_command(name);
    if (spec == nullptr) return {false, nullptr, "Command " + std::string(name) + " not found"};
    commands::Call c{commands::Args(spec->name, args), state_, app_, desktop_, window};
    return answer_of(commands::execute(*spec, c));
  }

  // settings.json as saved; discarded when it cannot be read.
  nlohmann::json saved_settings() {
    std::ifstream in(state_->app_data_dir / "settings.json");
    return nlohmann::json::parse(in, nullptr, false);
  }

  // A stored document with chunks whose vectors the fake service would give.
  Document add_document(const std::string& title, const std::vector<std::string>& texts) {
    Document doc = make_document((dir_ / (title + ".txt")).string());
    doc.title = title;
    EXPECT_TRUE(state_->db->insert_document(doc).ok());
    if (texts.empty()) return doc;
    std::vector<Chunk> chunks;
    std::vector<std::vector<float>> vectors;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      chunks.push_back(make_chunk(doc.id, static_cast<int>(i), texts[i]));
      vectors.push_back(FakeGemini::embed_text(texts[i]));
    }
    auto ids = state_->db->insert_chunks(chunks);
    EXPECT_TRUE(ids.ok());
    if (ids.ok()) {
      EXPECT_TRUE(state_->db->insert_embeddings(*ids, vectors).ok());
    }
    return doc;
  }

  TempDir dir_{"tessaryn-commands"};
  FakeGemini fake_;
  ScopedBaseUrl base_{fake_.base_url()};
  std::shared_ptr<AppState> state_;
  std::shared_ptr<RecordingDesktop> desktop_ = std::make_shared<RecordingDesktop>();
  std::shared_ptr<RecordingApp> app_ = std::make_shared<RecordingApp>(dir_ / "data");
  // The capture scheduler's time; it moves only when a test moves it.
  std::shared_ptr<VirtualClock> clock_ = std::make_shared<VirtualClock>();
};

}  // namespace tessaryn::testing
