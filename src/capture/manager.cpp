#include "capture/manager.h"

#include <sys/stat.h>

#include <cerrno>
#include <exception>
#include <mutex>
#include <system_error>

#include "capture/ingest.h"
#include "database/database.h"
#include "util/file.h"
#include "util/hash.h"
#include "util/id.h"
#include "util/log.h"
#include "util/text.h"
#include "util/time.h"

namespace tessaryn::capture {

namespace fs = std::filesystem;

namespace {

const log::Logger capture_log_manager{"tessaryn_lib::capture"};

const log::Logger sched_log_manager{"tessaryn_lib::capture::scheduler"};

}  // namespace

void to_json(nlohmann::ordered_json& j, const CaptureStatus& s) {
  j = nlohmann::ordered_json::object();
  j["enabled"] = s.enabled;
  j["scheduler_running"] = s.scheduler_running;
  j["paused"] = s.paused;
  j["mode"] = to_string(s.mode);
  j["interval_secs"] = s.interval_secs;
  j["capture_count"] = s.capture_count;
  j["last_capture"] = s.last_capture ? nlohmann::ordered_json(to_rfc3339(*s.last_capture)) : nullptr;
  j["hotkey"] = s.hotkey;
}

CaptureManager::CaptureManager(fs::path captures_dir, fs::path app_data_dir, std::shared_ptr<Database> db,
                               std::shared_ptr<LlmClientSlot> llm_client,
                               std::shared_ptr<ingestion::IngestionManager> ingestion,
                               std::shared_ptr<runtime::Clock> clock)
    : captures_dir_(std::move(captures_dir)),
      app_data_dir_(std::move(app_data_dir)),
      db_(std::move(db)),
      llm_client_(std::move(llm_client)),
      ingestion_(std::move(ingestion)),
      scheduler_(std::move(clock)) {
  filter_.app_list = config_.app_list;
  filter_.filter_mode = config_.filter_mode;
}

Result<std::shared_ptr<CaptureManager>> CaptureManager::create(fs::path app_data_dir, std::shared_ptr<Database> db,
                                                               std::shared_ptr<LlmClientSlot> llm_client,
                                                               std::shared_ptr<ingestion::IngestionManager> ingestion,
                                                               std::shared_ptr<runtime::Clock> clock) {
  fs::path captures_dir = app_data_dir / "captures";
  TRY_STATUS(make_captures_dir(captures_dir));
  return std::shared_ptr<CaptureManager>(new CaptureManager(std::move(captures_dir), std::move(app_data_dir),
                                                            std::move(db), std::move(llm_client), std::move(ingestion),
                                                            std::move(clock)));
}

void CaptureManager::update_config(CaptureConfig config) {
  std::uint64_t old_interval;
  std::uint64_t new_interval = config.interval_secs;
  {
    std::unique_lock filter_lock(filter_mu_);
    filter_.filter_mode = config.filter_mode;
    filter_.app_list = config.app_list;
    std::unique_lock config_lock(config_mu_);
    old_interval = config_.interval_secs;
    config_ = std::move(config);
  }
  if (new_interval == old_interval) return;
  // The interval is read again under the lock and handed over while it is
  // held, so two updates reach the scheduler in the order they were applied.
  std::shared_lock config_lock(config_mu_);
  std::shared_lock scheduler_lock(scheduler_mu_);
  if (scheduler_.running()) scheduler_.update_interval(config_.interval_secs);
}

CaptureConfig CaptureManager::config() const {
  std::shared_lock lock(config_mu_);
  return config_;
}

bool CaptureManager::filter_allows(std::string_view process_name, std::string_view window_title) const {
  std::shared_lock lock(filter_mu_);
  return filter_.should_capture(process_name, window_title);
}

void CaptureManager::start(const std::shared_ptr<CaptureManager>& self, AppHandlePtr app) {
  // Held into the start, so an interval change applied meanwhile is either
  // read here or handed to the started loop.
  std::shared_lock config_lock(self->config_mu_);
  if (!self->config_.enabled) {
    capture_log_manager()->info("Screen capture is disabled, not starting scheduler");
    return;
  }
  std::uint64_t interval = self->config_.interval_secs;
  std::unique_lock scheduler_lock(self->scheduler_mu_);
  self->scheduler_.start([manager = self, app = std::move(app)] { return manager->capture_once(app); }, interval);
}

void CaptureManager::stop_scheduler() {
  std::unique_lock lock(scheduler_mu_);
  if (scheduler_.running()) scheduler_.stop();
}

void CaptureManager::pause() {
  std::shared_lock lock(scheduler_mu_);
  scheduler_.set_paused(true);
  sched_log_manager()->info("Capture scheduler paused");
}

void CaptureManager::resume() {
  std::shared_lock lock(scheduler_mu_);
  scheduler_.set_paused(false);
  sched_log_manager()->info("Capture scheduler resumed");
}

CaptureStatus CaptureManager::status() const {
  std::shared_lock config_lock(config_mu_);
  std::shared_lock scheduler_lock(scheduler_mu_);
  std::shared_lock count_lock(count_mu_);
  std::shared_lock last_lock(last_mu_);
  CaptureStatus s;
  s.enabled = config_.enabled;
  s.scheduler_running = scheduler_.running();
  s.paused = scheduler_.paused();
  s.mode = config_.mode;
  s.interval_secs = config_.interval_secs;
  s.capture_count = capture_count_;
  s.last_capture = last_capture_;
  s.hotkey = config_.hotkey;
  return s;
}

Result<CaptureResult> CaptureManager::capture_once(const AppHandlePtr& app) {
  try {
    return capture_once_unguarded(app);
  } catch (const std::exception& e) {
    return AppError::capture(std::string("Capture failed: ") + e.what());
  }
}

Result<CaptureResult> CaptureManager::capture_once_unguarded(const AppHandlePtr& app) {
  CaptureMode mode;
  {
    std::shared_lock lock(config_mu_);
    mode = config_.mode;
  }
  if (mode == CaptureMode::ActiveWindow) {
    // Asked over X before the filter lock is taken: a stalled X server must
    // not hold up a settings update waiting for the write lock.
    if (auto window = get_foreground_window_info()) {
      if (!filter_allows(window->process_name, window->window_title)) {
        return AppError::capture("Window '" + window->window_title + "' matches filter rules, skipping capture");
      }
    }
  }
  TRY_ASSIGN(result, capture_screen(*this, mode));
  {
    std::unique_lock lock(count_mu_);
    ++capture_count_;
  }
  {
    std::unique_lock lock(last_mu_);
    last_capture_ = result.captured_at;
  }
  TRY_ASSIGN(doc, build_screenshot_document(result));
  TRY_STATUS(db_->insert_document(doc));
  app->emit("capture-started", nlohmann::ordered_json(CaptureEventPayload{doc.id, doc.file_path, result.source_app,
                                                                          result.window_title, std::nullopt}));
  if (auto st = app->show_processing_notification(result.source_app); !st.ok()) {
    capture_log_manager()->warn("Failed to show processing notification: {}", st.error().to_string());
  }
  spawn_capture_ingestion(app, ingestion_, doc, db_, llm_client_);
  return result;
}

Result<Document> CaptureManager::build_screenshot_document(const CaptureResult& capture) const {
  Document doc;
  doc.file_path = utf8::sanitize(capture.path.string());
  doc.file_size = static_cast<std::int64_t>(capture.file_size);
  auto bytes = read_file(capture.path);
  if (!bytes.ok()) return bytes.error();
  doc.file_hash = sha256_hex(bytes.value());
  doc.title = "Screenshot - " +
              (capture.source_app ? *capture.source_app : format_utc(capture.captured_at, "%Y-%m-%d %H:%M:%S"));
  nlohmann::json meta = nlohmann::json::object();
  meta["capture_type"] = "screenshot";
  meta["capture_mode"] = to_string(capture.mode);
  meta["source_app"] = capture.source_app ? nlohmann::json(*capture.source_app) : nullptr;
  meta["window_title"] = capture.window_title ? nlohmann::json(*capture.window_title) : nullptr;
  meta["resolution"] = std::to_string(capture.width) + "x" + std::to_string(capture.height);
  meta["captured_at"] = to_rfc3339(capture.captured_at);
  doc.metadata = std::move(meta);
  doc.id = uuid_v4();
  doc.file_type = DocumentType::Screenshot;
  doc.mime_type = "image/png";
  doc.status = DocumentStatus::Pending;
  doc.created_at = capture.captured_at;
  doc.updated_at = capture.captured_at;
  return doc;
}

}  // namespace tessaryn::capture
