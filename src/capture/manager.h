// The screen-capture state: captures folder, configuration, filter,
// scheduler and counters, each behind its own lock, and the one capture
// that every road (timer, shortcut, command) goes through.
//
//   TRY_ASSIGN(capture, CaptureManager::create(app_data_dir, db, llm, ingestion));
//   capture->update_config(capture_config_from_settings(*settings));
//   CaptureManager::start(capture, app);
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <string>

#include "capture/capturer.h"
#include "capture/config.h"
#include "capture/filter.h"
#include "capture/scheduler.h"
#include "database/records.h"
#include "error/result.h"
#include "host/app_handle.h"

namespace tessaryn {
class Database;
class LlmClientSlot;
namespace ingestion {
class IngestionManager;
}
}  // namespace tessaryn

namespace tessaryn::capture {

struct CaptureStatus {
  bool enabled = false;
  bool scheduler_running = false;
  bool paused = false;
  CaptureMode mode = CaptureMode::ActiveWindow;
  std::uint64_t interval_secs = 0;
  std::uint64_t capture_count = 0;
  std::optional<DateTime> last_capture;
  std::string hotkey;
};

// Keys in declaration order; last_capture as RFC 3339 text or null.
void to_json(nlohmann::ordered_json& j, const CaptureStatus& s);

class CaptureManager {
 public:
  // Makes <app_data_dir>/captures (mode 0700) with its parents. AppError::Io
  // when it cannot. The scheduler loop uses `clock` (tests pass a virtual one).
  static Result<std::shared_ptr<CaptureManager>> create(
      std::filesystem::path app_data_dir, std::shared_ptr<Database> db, std::shared_ptr<LlmClientSlot> llm_client,
      std::shared_ptr<ingestion::IngestionManager> ingestion,
      std::shared_ptr<runtime::Clock> clock = runtime::Clock::steady());

  CaptureManager(const CaptureManager&) = delete;
  CaptureManager& operator=(const CaptureManager&) = delete;

  const std::filesystem::path& captures_dir() const { return captures_dir_; }
  const std::filesystem::path& app_data_dir() const { return app_data_dir_; }
  const std::shared_ptr<Database>& db() const { return db_; }
  const std::shared_ptr<LlmClientSlot>& llm_client() const { return llm_client_; }
  const std::shared_ptr<ingestion::IngestionManager>& ingestion() const { return ingestion_; }

  // Copies the filter fields and replaces the configuration; a changed
  // interval reaches a running scheduler.
  void update_config(CaptureConfig config);
  CaptureConfig config() const;
  // The filter's decision under its read lock.
  bool filter_allows(std::string_view process_name, std::string_view window_title) const;

  // Starts the scheduler with the configured interval when capture is enabled.
  static void start(const std::shared_ptr<CaptureManager>& self, AppHandlePtr app);
  // Stops a running scheduler (under the scheduler's write lock).
  void stop_scheduler();
  void pause();
  void resume();
  CaptureStatus status() const;

  // Takes one screenshot by the configured mode and filter, stores it as a
  // pending screenshot document, announces it and starts its ingestion in
  // the background. Returns once the document is stored.
  Result<CaptureResult> capture_once(const AppHandlePtr& app);
  // The screenshot's document (id, title, hash of the file, metadata).
  Result<Document> build_screenshot_document(const CaptureResult& capture) const;

 private:
  CaptureManager(std::filesystem::path captures_dir, std::filesystem::path app_data_dir, std::shared_ptr<Database> db,
                 std::shared_ptr<LlmClientSlot> llm_client, std::shared_ptr<ingestion::IngestionManager> ingestion,
                 std::shared_ptr<runtime::Clock> clock);
  Result<CaptureResult> capture_once_unguarded(const AppHandlePtr& app);

  const std::filesystem::path captures_dir_;
  const std::filesystem::path app_data_dir_;
  const std::shared_ptr<Database> db_;
  const std::shared_ptr<LlmClientSlot> llm_client_;
  const std::shared_ptr<ingestion::IngestionManager> ingestion_;

  mutable std::shared_mutex filter_mu_;
  CaptureFilter filter_;
  mutable std::shared_mutex config_mu_;
  CaptureConfig config_;
  mutable std::shared_mutex scheduler_mu_;
  CaptureScheduler scheduler_;
  mutable std::shared_mutex count_mu_;
  std::uint64_t capture_count_ = 0;
  mutable std::shared_mutex last_mu_;
  std::optional<DateTime> last_capture_;
};

}  // namespace tessaryn::capture
