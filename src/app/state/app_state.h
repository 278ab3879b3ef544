// The one object through which commands, background tasks and start-up reach
// the long-lived services. Built once at start-up; lives until the process ends.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "error/result.h"
#include "host/app_handle.h"
#include "platform/secret_store.h"
#include "settings/settings.h"

namespace tessaryn {

class Database;
class LlmClientSlot;
class RagEngine;
namespace ingestion {
class IngestionManager;
class WatcherManager;
}  // namespace ingestion
namespace capture {
class CaptureManager;
}  // namespace capture

struct AppState {
  std::filesystem::path app_data_dir;
  std::shared_ptr<Database> db;
  std::shared_ptr<LlmClientSlot> llm_client;
  std::shared_ptr<ingestion::IngestionManager> ingestion;
  std::shared_ptr<RagEngine> rag;
  std::shared_ptr<SharedSettings> settings;
  std::shared_ptr<ingestion::WatcherManager> watcher;
  std::shared_ptr<capture::CaptureManager> capture;
  // Where the key lives; tests give each state an entry of its own.
  platform::SecretStore secrets;
  // Serialises starting and stopping the folder watcher.
  std::shared_ptr<std::mutex> watcher_control = std::make_shared<std::mutex>();
  // Serialises key changes: storing a key and putting its client into the
  // slot happen together, so the two always belong to the same key.
  std::shared_ptr<std::mutex> key_control = std::make_shared<std::mutex>();

  // Builds the whole state: data folder, store, settings, managers, client.
  static Result<std::shared_ptr<AppState>> create(AppHandle& app,
                                                  platform::SecretStore secrets = platform::SecretStore());

  // Replaces the model client with one built for `api_key`.
  void set_llm_client(const std::string& api_key);

  // From now on every client put in force gives the chunks stored without
  // vectors (while no key was known) theirs, in the background; when a
  // client is there already that starts now. Called once, after setup.
  void embed_stored_chunks_with_each_key(const AppHandlePtr& app);

  // From now on the page hears ("store-write-refused", the refusal's text,
  // or null once a reset mended it) whenever the store is found to take no
  // writes, and the store's file is looked at every few seconds, so that a
  // file removed or replaced under the program is known before anything is
  // lost in it. Called once, after setup; ends with the ingestion manager.
  void report_store_refusals(const AppHandlePtr& app);

  // Starts the folder watcher and its event processor when auto-ingest is on.
  Status start_watcher(const AppHandlePtr& app);

  // Brings the watched folders in step with the store in the background,
  // as at start (ingestion::catch_up_watched_folders), while the watcher
  // runs; without it nothing is done.
  void catch_up_watched_folders(const AppHandlePtr& app);
};

}  // namespace tessaryn
