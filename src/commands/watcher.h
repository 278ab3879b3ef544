// The watched-folder commands: the watcher's status, starting and stopping
// it, adding and removing folders, the auto-ingest switch, and the scan that
// ingests what a newly added folder already holds.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <vector>

#include "app/state/app_state.h"
#include "commands/command.h"
#include "commands/ingestion.h"
#include "error/result.h"

namespace tessaryn::commands {

// A configured folder that the running watcher does not wholly watch.
struct UnwatchedFolder {
  std::string folder;
  std::string error;
};

struct WatcherStatus {
  bool is_running = false;
  std::vector<std::string> watched_folders;
  bool auto_ingest_enabled = false;
  std::vector<UnwatchedFolder> unwatched;
};
// {"is_running", "watched_folders", "auto_ingest_enabled", "unwatched"} in
// that order; each unwatched entry {"folder", "error"}.
void to_json(nlohmann::ordered_json& j, const WatcherStatus& v);

WatcherStatus get_watcher_status(const AppState& state);
Status start_watcher(AppState& state, const AppHandlePtr& app);
void stop_watcher(AppState& state);
// Starts the folder's initial scan as a detached task unless it fails first.
Status add_watched_folder(AppState& state, const AppHandlePtr& app, const std::string& folder);
Status remove_watched_folder(AppState& state, const std::string& folder);
Status toggle_auto_ingest(AppState& state, const AppHandlePtr& app, bool enabled);

// Ingests every file of a known type under the folder that has no stored
// document yet, one after another, links followed (each folder entered
// once). Ends early when the database is reset after `reset` was taken.
struct ScanCounts {
  std::uint32_t ingested = 0;
  std::uint32_t skipped = 0;
};
ScanCounts initial_folder_scan(AppHandlePtr app, const std::string& folder, std::shared_ptr<Database> db,
                               std::shared_ptr<ingestion::IngestionManager> ingestion, ResetWatch reset);

// At start, once the watcher runs: each folder that exists and can be
// listed is scanned as a newly added one, except that a file stored already
// is passed by its path alone (never read); then the documents under it
// whose file is gone are forgotten, as the watcher forgets a removed file.
// A folder holding no file at all forgets nothing, nor is a screenshot
// forgotten. Ends early when the database is reset after `reset` was taken.
struct CatchUpCounts {
  std::uint32_t ingested = 0;
  std::uint32_t skipped = 0;
  std::uint32_t removed = 0;
};
CatchUpCounts catch_up_watched_folders(AppHandlePtr app, const std::vector<std::string>& folders,
                                       std::shared_ptr<Database> db,
                                       std::shared_ptr<ingestion::IngestionManager> ingestion, ResetWatch reset);

std::span<const CommandSpec> watcher_commands();

}  // namespace tessaryn::commands
