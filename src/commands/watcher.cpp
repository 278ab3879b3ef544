#include "commands/watcher.h"

#include <sys/stat.h>

#include <algorithm>
#include <mutex>

#include "ingestion/watch/reconcile.h"
#include "ingestion/watch/watcher_manager.h"
#include "runtime/runtime.h"
#include "util/log.h"

namespace tessaryn::commands {

namespace {

const log::Logger log_watcher{"tessaryn_lib::commands::watcher"};

}  // namespace

void to_json(nlohmann::ordered_json& j, const WatcherStatus& v) {
  j = nlohmann::ordered_json::object();
  j["is_running"] = v.is_running;
  j["watched_folders"] = v.watched_folders;
  j["auto_ingest_enabled"] = v.auto_ingest_enabled;
  j["unwatched"] = nlohmann::ordered_json::array();
  for (const auto& u : v.unwatched) {
    nlohmann::ordered_json e;
    e["folder"] = u.folder;
    e["error"] = u.error;
    j["unwatched"].push_back(std::move(e));
  }
}

WatcherStatus get_watcher_status(const AppState& state) {
  // The settings lock first, then the running flag's.
  WatcherStatus status = state.settings->read([&](const Settings& s) {
    return WatcherStatus{state.watcher->is_running(), s.watched_folders, s.auto_ingest_enabled, {}};
  });
  // Running is not the same as watching: a folder deleted since, or only
  // partly watched at the kernel's limit, is named with the reason.
  for (const auto& folder : status.watched_folders) {
    if (auto problem = state.watcher->problem(folder)) status.unwatched.push_back({folder, std::move(*problem)});
  }
  return status;
}

Status start_watcher(AppState& state, const AppHandlePtr& app) { return state.start_watcher(app); }

void stop_watcher(AppState& state) {
  std::lock_guard control(*state.watcher_control);
  state.watcher->stop();
}

Status add_watched_folder(AppState& state, const AppHandlePtr& app, const std::string& folder) {
  log_watcher()->info("add_watched_folder called: {}", folder);
  struct stat st {};
  if (folder.find('\0') != std::string::npos || ::stat(folder.c_str(), &st) != 0)
    return AppError::not_found("Folder not found: " + folder);
  if (!S_ISDIR(st.st_mode)) return AppError::config("Not a directory: " + folder);

  TRY_STATUS(change_state_settings(state, [&](Settings& s) {
    auto& list = s.watched_folders;
    if (std::find(list.begin(), list.end(), folder) != list.end()) {
      log_watcher()->info("Folder already in settings: {}", folder);
    } else {
      list.push_back(folder);
      log_watcher()->info("Added folder to settings: {}", folder);
    }
  }));

  bool watched = false;
  {
    // A stop cannot come between the look at the flag and the watch.
    std::lock_guard control(*state.watcher_control);
    if (state.watcher->is_running()) {
      log_watcher()->info("Watcher running, adding folder directly");
      Status w = state.watcher->watch_folder(folder);
      // Only partly watched: what is watched stays, the scan still runs, and
      // the caller learns of the rest below.
      if (!w.ok() && !state.watcher->watched_paths().count(folder)) return w;
      watched = true;
    }
  }
  if (!watched) {
    const bool auto_ingest = state.settings->read([](const Settings& s) { return s.auto_ingest_enabled; });
    log_watcher()->info("Watcher not running, auto_ingest={}", auto_ingest);
    if (auto_ingest) TRY_STATUS(state.start_watcher(app));
  }

  log_watcher()->info("Scanning existing files in folder: {}", folder);
  runtime::spawn(
      [app, folder, db = state.db, ingestion = state.ingestion, reset = ingestion::ResetWatch(state.ingestion)] {
        ingestion::initial_folder_scan(app, folder, db, ingestion, reset);
      });
  if (auto problem = state.watcher->problem(folder)) {
    app->emit("auto-ingest-error", folder + ": " + *problem);
    return AppError::other(std::move(*problem));
  }
  return ok_status();
}

Status remove_watched_folder(AppState& state, const std::string& folder) {
  log_watcher()->info("remove_watched_folder command called: {}", folder);
  TRY_STATUS(change_state_settings(state, [&](Settings& s) { std::erase(s.watched_folders, folder); }));
  std::lock_guard control(*state.watcher_control);
  if (state.watcher->is_running()) TRY_STATUS(state.watcher->unwatch_folder(folder));
  return ok_status();
}

Status toggle_auto_ingest(AppState& state, const AppHandlePtr& app, bool enabled) {
  bool was_enabled = false;
  TRY_STATUS(change_state_settings(state, [&](Settings& s) {
    was_enabled = s.auto_ingest_enabled;
    s.auto_ingest_enabled = enabled;
  }));
  if (!enabled) {
    stop_watcher(state);
    return ok_status();
  }
  TRY_STATUS(state.start_watcher(app));
  // What arrived, changed or left while it was off comes in step as at a
  // start.
  if (!was_enabled) state.catch_up_watched_folders(app);
  return ok_status();
}

namespace {

Reply get_watcher_status_cmd(const Call& c) { return nlohmann::ordered_json(get_watcher_status(*c.state)); }

Reply start_watcher_cmd(const Call& c) { return reply(start_watcher(*c.state, c.handle)); }

Reply stop_watcher_cmd(const Call& c) {
  stop_watcher(*c.state);
  return nlohmann::ordered_json(nullptr);
}

Reply add_watched_folder_cmd(const Call& c) {
  TRY_ASSIGN(folder, c.args.text("folderPath"));
  return reply(add_watched_folder(*c.state, c.handle, folder));
}

Reply remove_watched_folder_cmd(const Call& c) {
  TRY_ASSIGN(folder, c.args.text("folderPath"));
  return reply(remove_watched_folder(*c.state, folder));
}

Reply toggle_auto_ingest_cmd(const Call& c) {
  TRY_ASSIGN(enabled, c.args.boolean("enabled"));
  return reply(toggle_auto_ingest(*c.state, c.handle, enabled));
}

const CommandSpec kWatcherCommands[] = {
    {"get_watcher_status", kNeedsState, get_watcher_status_cmd},
    {"start_watcher", kNeedsState | kNeedsHandle, start_watcher_cmd},
    {"stop_watcher", kNeedsState, stop_watcher_cmd},
    {"add_watched_folder", kNeedsState | kNeedsHandle, add_watched_folder_cmd},
    {"remove_watched_folder", kNeedsState, remove_watched_folder_cmd},
    {"toggle_auto_ingest", kNeedsState | kNeedsHandle, toggle_auto_ingest_cmd},
};

}  // namespace

std::span<const CommandSpec> watcher_commands() { return kWatcherCommands; }

}  // namespace tessaryn::commands
