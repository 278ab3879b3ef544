// Shared pieces of the pipeline tests: the real store with sqlite-vec, the
// fake model service over HTTP, a recording application and a gate that
// holds the embedding request until the test lets it go.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ingestion/pipeline/ingest.h"
#include "ingestion/pipeline/manager.h"
#include "storage/store_test_util.h"
#include "support/fake_gemini.h"
#include "support/jump_clock.h"
#include "support/recording_app.h"
#include "support/temp_dir.h"

namespace tessaryn::testing {

using namespace std::chrono_literals;
using ingestion::IngestionManager;
using ingestion::ManagerOptions;
using ingestion::RunOptions;

// Holds every request that reaches it until opened (or a minute passed).
class Gate {
 public:
  void wait() {
    std::unique_lock lock(mu_);
    ++arrived_;
    cv_.notify_all();
    // Bounded, so a failed assertion never leaves a test hanging on its futures.
    cv_.wait_for(lock, 60s, [&] { return open_; });
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool wait_arrivals(int n, std::chrono::milliseconds deadline = 30s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, deadline, [&] { return arrived_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int arrived_ = 0;
  bool open_ = false;
};

// Polls a condition that no event announces; true once it holds.
template <typename F>
bool eventually(F&& f, std::chrono::milliseconds deadline = 30s) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!f()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class PipelineTest : public ::testing::Test {
 public:
  void SetUp() override {
    db = open_store(dir / "tessaryn.db");
    ASSERT_NE(db, nullptr);
    slot = std::make_shared<LlmClientSlot>(client());
    settings = std::make_shared<SharedSettings>();
    ManagerOptions options;
    options.sleep = [this](std::stop_token stop, std::chrono::milliseconds d) {
      {
        std::lock_guard lock(sleeps_mu);
        sleeps.push_back({d, app.events("ingestion-progress").size(), manager->is_processing()});
      }
      return on_sleep ? on_sleep(stop, d) : true;
    };
    options.status_retry_pause = 10ms;
    options.popup_clock = popup_clock;
    manager = std::make_shared<IngestionManager>(db, slot, settings, options);
    files = dir / "files";
    fs::create_directories(files);
  }

  // A client whose retry waits pass in the virtual time of `clock`.
  llm::LlmClient client(const std::string& key = "test-key") {
    llm::LlmClientOptions options;
    options.clock = clock;
    return llm::LlmClient(key, options);
  }

  fs::path write(const std::string& name, const std::string& content) {
    fs::path p = files / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }

  Result<Document> ingest(const fs::path& path, const RunOptions& options = {}) {
    return ingestion::run_file_ingestion(*manager, path, app, options);
  }
  std::future<Result<Document>> ingest_async(const fs::path& path, std::stop_token stop = {}) {
    return std::async(std::launch::async, [this, path, stop] {
      RunOptions options;
      options.stop = stop;
      return ingestion::run_file_ingestion(*manager, path, app, options);
    });
  }

  // Holds the embedding requests at the gate.
  void hold_embeddings(Gate& gate) {
    fake.set_handler("batchEmbedContents", [&gate](const RecordedRequest& req) {
      gate.wait();
      return FakeGemini::default_embed(req);
    });
  }

  // "stage progress message" of each progress event of one document.
  std::vector<std::string> stages(const std::string& document_id) const {
    std::vector<std::string> out;
    for (const auto& e : app.events("ingestion-progress")) {
      if (e.payload["document_id"] != document_id) continue;
      out.push_back(e.payload["stage"].get<std::string>() + " " + fmt_fraction(e.payload["progress"].get<double>()) +
                    " " + e.payload["message"].get<std::string>());
    }
    return out;
  }
  static std::string fmt_fraction(double v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%.1f", v);
    return buf;
  }
  // Ids of documents in the order their progress events first arrived at stage.
  std::vector<std::string> paths_reaching(const std::string& stage) const {
    std::vector<std::string> out;
    for (const auto& e : app.events("ingestion-progress"))
      if (e.payload["stage"] == stage) out.push_back(e.payload["file_path"].get<std::string>());
    return out;
  }

  long long count(const std::string& sql) {
    RawDb raw(dir / "tessaryn.db");
    return raw.count(sql);
  }
  // Until drop_refusal(), the store refuses every write of this status.
  void refuse_status(const std::string& status, const std::string& why = "database or disk is full") {
    RawDb raw(dir / "tessaryn.db");
    ASSERT_EQ(raw.exec("CREATE TRIGGER refuse_status BEFORE UPDATE OF status ON documents WHEN NEW.status = '" +
                       status + "' BEGIN SELECT RAISE(ABORT, '" + why + "'); END"),
              "");
  }
  void drop_refusal() {
    RawDb raw(dir / "tessaryn.db");
    ASSERT_EQ(raw.exec("DROP TRIGGER refuse_status"), "");
  }
  long long orphan_vectors() {
    return count("SELECT count(*) FROM vec_chunks WHERE chunk_id NOT IN (SELECT id FROM chunks)");
  }

  TempDir dir{"tessaryn-pipeline"};
  fs::path files;
  FakeGemini fake;
  ScopedBaseUrl base_url{fake.base_url()};
  RecordingApp app;
  std::shared_ptr<Database> db;
  std::shared_ptr<LlmClientSlot> slot;
  std::shared_ptr<SharedSettings> settings;
  std::shared_ptr<IngestionManager> manager;

  std::shared_ptr<JumpClock> clock = std::make_shared<JumpClock>();
  // Moves only when a test moves it.
  std::shared_ptr<JumpClock> popup_clock = std::make_shared<JumpClock>();

  struct Sleep {
    std::chrono::milliseconds duration;
    std::size_t progress_events_before;
    bool slot_held = false;
  };
  std::mutex sleeps_mu;
  std::vector<Sleep> sleeps;
  // What a sleep does besides being recorded; its result is the sleep's
  // (false: the stop came first). None: it passes at once.
  ManagerOptions::Sleep on_sleep;
};

// Words that share nothing with each other, for related and unrelated texts.
inline std::string words(const std::string& stem, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += stem + std::to_string(i) + (i + 1 < n ? " " : ".");
  return out;
}

}  // namespace tessaryn::testing
