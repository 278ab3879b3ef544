#include "app/state/app_state.h"

#include <string>
#include <vector>

#include "capture/manager.h"
#include "database/database.h"
#include "ingestion/pipeline/ingest.h"
#include "ingestion/pipeline/manager.h"
#include "ingestion/watch/event_processor.h"
#include "ingestion/watch/reconcile.h"
#include "ingestion/watch/watcher_manager.h"
#include "llm/client_slot.h"
#include "rag/engine.h"
#include "runtime/runtime.h"
#include "util/file.h"
#include "util/log.h"
#include "util/path_text.h"

namespace tessaryn {

namespace fs = std::filesystem;

namespace {

const log::Logger log_app_state{"tessaryn_lib::state"};

// How often the store's file is looked at: a stat, no store lock.
constexpr std::chrono::seconds kStoreFileCheckInterval{2};

// A bracketed list of quoted paths: ["/a", "/b \"c\""].
std::string folder_list(const std::vector<std::string>& folders) {
  std::string out = "[";
  for (std::size_t i = 0; i < folders.size(); ++i) {
    if (i > 0) out += ", ";
    out += quoted_path(folders[i]);
  }
  return out + "]";
}

}  // namespace

Result<std::shared_ptr<AppState>> AppState::create(AppHandle& app, platform::SecretStore secrets) {
  auto data_dir = app.app_data_dir();
  if (!data_dir.ok()) return AppError::config(data_dir.error().message());
  TRY_STATUS(make_private_dir(*data_dir));
  // A settings file that an older version left open to others is made the
  // user's alone, like every file the program keeps here.
  if (Status st = make_private_file(settings_path(*data_dir)); !st.ok())
    log_app_state()->warn("Could not make the settings file private: {}", st.error().message());
  const fs::path db_path = *data_dir / "tessaryn.db";
  auto resources = app.resource_dir();
  if (!resources.ok()) return AppError::config(resources.error().message());
  TRY_ASSIGN(db, Database::open(db_path, *resources));

  auto state = std::make_shared<AppState>();
  state->app_data_dir = *data_dir;
  state->db = db;
  KeyOrigin origin = KeyOrigin::Unsaved;
  bool file_unread = false;
  Settings loaded = load_settings(*data_dir, secrets, &origin, &file_unread);
  state->settings = std::make_shared<SharedSettings>(std::move(loaded), origin, file_unread);
  state->llm_client = std::make_shared<LlmClientSlot>();
  state->ingestion = std::make_shared<ingestion::IngestionManager>(db, state->llm_client, state->settings);
  state->rag = std::make_shared<RagEngine>(db, state->llm_client, state->settings);
  state->watcher = std::make_shared<ingestion::WatcherManager>();
  TRY_ASSIGN(capture, capture::CaptureManager::create(*data_dir, db, state->llm_client, state->ingestion));
  state->capture = std::move(capture);
  state->secrets = std::move(secrets);

  // Settings lock first, then the slot's: the order every caller keeps.
  state->settings->read([&](const Settings& s) {
    if (s.gemini_api_key) state->llm_client->set(llm::LlmClient(*s.gemini_api_key));
  });
  return state;
}

void AppState::set_llm_client(const std::string& api_key) {
  // Built before the slot's lock is taken; requests under way keep their copy.
  llm::LlmClient client(api_key);
  llm_client->set(std::move(client));
}

void AppState::embed_stored_chunks_with_each_key(const AppHandlePtr& app) {
  // Weak: the slot is the manager's too, and must not keep it alive.
  std::weak_ptr<ingestion::IngestionManager> weak = ingestion;
  llm_client->on_client([weak, app] {
    if (auto manager = weak.lock()) ingestion::start_embedding_stored_chunks(manager, app);
  });
  // A document the service could not embed while it was being ingested.
  ingestion->on_embeddings_waiting([weak, app] {
    if (auto manager = weak.lock()) ingestion::start_embedding_stored_chunks(manager, app);
  });
  if (llm_client->get()) ingestion::start_embedding_stored_chunks(ingestion, app);
}

void AppState::report_store_refusals(const AppHandlePtr& app) {
  const auto tell = [app](const std::optional<AppError>& refusal) {
    app->emit("store-write-refused", refusal ? nlohmann::json(refusal->to_string()) : nlohmann::json(nullptr));
  };
  db->on_write_refusal(tell);
  // Met at open, before anyone listened.
  if (auto known = db->write_refusal()) tell(known);
  std::weak_ptr<Database> weak = db;
  runtime::spawn([weak, stop = ingestion->stopping()] {
    while (runtime::sleep_for(stop, kStoreFileCheckInterval)) {
      const auto store = weak.lock();
      if (!store) return;
      (void)store->check_file();
    }
  });
}

Status AppState::start_watcher(const AppHandlePtr& app) {
  // A start that read "auto-ingest on" must not finish after a stop.
  std::lock_guard control(*watcher_control);

  bool auto_ingest = false;
  std::vector<std::string> folders;
  settings->read([&](const Settings& s) {
    log_app_state()->info("start_watcher called: auto_ingest={}, folders={}", s.auto_ingest_enabled,
                          folder_list(s.watched_folders));
    auto_ingest = s.auto_ingest_enabled;
    if (auto_ingest) folders = s.watched_folders;
  });
  if (!auto_ingest) {
    log_app_state()->info("Auto-ingest disabled, not starting watcher");
    return ok_status();
  }
  if (folders.empty()) {
    log_app_state()->info("No watched folders configured");
    return ok_status();
  }

  TRY_STATUS(watcher->start());
  for (const auto& folder : folders) {
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) {
      log_app_state()->warn("Folder does not exist or is not a directory: {}", folder);
      continue;
    }
    log_app_state()->info("Adding watch for folder: {}", folder);
    if (auto watched = watcher->watch_folder(folder); watched.ok()) {
      log_app_state()->info("Successfully watching folder: {}", folder);
    } else {
      log_app_state()->warn("Failed to watch folder {}: {}", folder, watched.error().to_string());
    }
  }

  if (auto receiver = watcher->take_receiver()) {
    auto rx = std::make_shared<ingestion::WatchReceiver>(std::move(*receiver));
    runtime::spawn([app, rx, db = db, ingestion = ingestion]() mutable {
      ingestion::run_watch_event_processor(std::move(app), std::move(*rx), std::move(db), std::move(ingestion));
    });
  }
  log_app_state()->info("File watcher setup complete");
  return ok_status();
}

void AppState::catch_up_watched_folders(const AppHandlePtr& app) {
  if (!watcher->is_running()) return;
  auto folders = settings->read([](const Settings& s) { return s.watched_folders; });
  runtime::spawn(
      [app, folders = std::move(folders), db = db, ingestion = ingestion, reset = ingestion::ResetWatch(ingestion)] {
        ingestion::catch_up_watched_folders(app, folders, db, ingestion, reset);
      });
}

}  // namespace tessaryn
