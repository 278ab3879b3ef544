// The watched-folder commands: the watcher's status, starting and stopping
// it, adding and removing folders and the auto-ingest switch. Adding a
// folder starts its initial scan (ingestion/watch/reconcile.h).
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

std::span<const CommandSpec> watcher_commands();

}  // namespace tessaryn::commands
