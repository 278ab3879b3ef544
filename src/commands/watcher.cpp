#include "commands/watcher.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <system_error>
#include <unordered_set>

#include "commands/folder_walk.h"
#include "database/database.h"
#include "ingestion/pipeline/ingest.h"
#include "ingestion/watch/path_text.h"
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
  runtime::spawn([app, folder, db = state.db, ingestion = state.ingestion, reset = ResetWatch(state)] {
    initial_folder_scan(app, folder, db, ingestion, reset);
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
  TRY_STATUS(change_state_settings(state, [&](Settings& s) { s.auto_ingest_enabled = enabled; }));
  if (enabled) return state.start_watcher(app);
  stop_watcher(state);
  return ok_status();
}

namespace {

struct WalkResult {
  ScanCounts counts;
  std::size_t files = 0;  // every entry that is not a folder, of any type
  bool stopped = false;   // by a reset
};

// The walk of a folder scan. A path in `stored` has a document: passed
// without a look-up.
WalkResult scan_folder(AppHandlePtr app, const std::string& folder, Database& db,
                       ingestion::IngestionManager& ingestion, const ResetWatch& reset,
                       const std::unordered_set<std::string>* stored) {
  WalkResult result;
  ScanCounts& counts = result.counts;
  auto stopped_by_reset = [&] {
    log_watcher()->info("Initial scan of {} stopped: the database was reset", quoted_path(folder));
    result.stopped = true;
    return result;
  };
  FolderWalk walk(folder, WalkOptions{.follow_links = true, .max_depth = std::nullopt});
  while (auto entry = walk.next()) {
    ++result.files;
    if (ingestion::document_type_of(entry->path) == DocumentType::Unknown) continue;
    const std::string text = path_text(entry->path);
    // The walk's own text first: under a folder without links it is the
    // stored form already, and saves resolving every path.
    if (stored != nullptr && (stored->count(text) || stored->count(normalize_path(text)))) {
      ++counts.skipped;
      continue;
    }
    // The look-up and the ingestion under the path's lease: the watcher or a
    // command cannot ingest the same file in between.
    ingestion::PathLease lease = ingestion.lease_path(text);
    if (reset.reset_since()) return stopped_by_reset();
    auto found = db.get_document_by_path(text);
    if (found.ok() && found->has_value()) {
      ++counts.skipped;
      continue;
    }
    log_watcher()->info("Initial scan: ingesting {}", quoted_path(entry->path));
    ingestion::RunOptions options;
    options.lease = &lease;
    options.abandoned = [&reset] { return reset.reset_since(); };
    auto doc = ingestion::ingest_when_store_takes_it(ingestion, entry->path, *app, options);
    if (doc.ok()) {
      log_watcher()->info("Initial scan: ingested {}", doc->title);
      ++counts.ingested;
    } else if (reset.reset_since()) {
      return stopped_by_reset();
    } else {
      log_watcher()->error("Initial scan: failed to ingest {}: {}", quoted_path(entry->path), doc.error().to_string());
    }
  }
  return result;
}

bool under(std::string_view path, std::string_view prefix) {
  return path.size() > prefix.size() && path.substr(0, prefix.size()) == prefix;
}

// Whether the folder is there and can be listed: a folder that cannot (an
// unmounted drive's mount point may be either) tells nothing of its files.
bool listable(const std::string& folder) {
  DIR* d = ::opendir(folder.c_str());
  if (d == nullptr) return false;
  ::closedir(d);
  return true;
}

// The paths of every stored document; empty (every file then looked up on
// its own) when the store cannot list them.
std::unordered_set<std::string> stored_paths(Database& db) {
  std::unordered_set<std::string> paths;
  auto files = db.list_document_files();
  if (!files.ok()) {
    log_watcher()->warn("Cannot list the stored documents: {}", files.error().to_string());
    return paths;
  }
  paths.reserve(files->size());
  for (auto& f : *files) paths.insert(std::move(f.file_path));
  return paths;
}

// Forgets the documents under the folder whose file is gone, each checked
// again under its path's lease (another road may have moved or replaced it
// meanwhile). Screenshots stay.
std::uint32_t forget_vanished(AppHandle& app, const std::string& folder, Database& db,
                              ingestion::IngestionManager& ingestion, const ResetWatch& reset) {
  std::string prefix = normalize_path(folder);
  if (prefix.empty() || prefix.back() != '/') prefix += '/';
  auto gone = [&](const std::string& path) {
    std::error_code ec;
    return under(path, prefix) && !std::filesystem::exists(std::filesystem::path(path), ec) && !ec;
  };
  auto files = db.list_document_files();
  if (!files.ok()) {
    log_watcher()->warn("Cannot compare {} with the store: {}", quoted_path(folder), files.error().to_string());
    return 0;
  }
  std::uint32_t removed = 0;
  for (const auto& f : *files) {
    if (f.file_type == DocumentType::Screenshot || !gone(f.file_path)) continue;
    ingestion::PathLease lease = ingestion.lease_path(f.file_path);
    if (reset.reset_since()) break;
    auto doc = db.get_document(f.id);
    if (!doc.ok() || !doc->has_value() || (*doc)->file_type == DocumentType::Screenshot ||
        (*doc)->file_path != f.file_path || !gone(f.file_path))
      continue;
    log_watcher()->info("File gone since the last run, removing from index: {}", quoted_path(f.file_path));
    if (auto done = db.delete_document(f.id); !done.ok()) {
      log_watcher()->error("Failed to delete document: {}", done.error().to_string());
      continue;
    }
    app.emit("document-deleted", f.id);
    ++removed;
  }
  return removed;
}

}  // namespace

ScanCounts initial_folder_scan(AppHandlePtr app, const std::string& folder, std::shared_ptr<Database> db,
                               std::shared_ptr<ingestion::IngestionManager> ingestion, ResetWatch reset) {
  WalkResult walked = scan_folder(std::move(app), folder, *db, *ingestion, reset, nullptr);
  if (walked.stopped) return walked.counts;
  log_watcher()->info("Initial folder scan complete: {} ingested, {} skipped (already indexed)", walked.counts.ingested,
                      walked.counts.skipped);
  return walked.counts;
}

CatchUpCounts catch_up_watched_folders(AppHandlePtr app, const std::vector<std::string>& folders,
                                       std::shared_ptr<Database> db,
                                       std::shared_ptr<ingestion::IngestionManager> ingestion, ResetWatch reset) {
  CatchUpCounts total;
  // Every folder is walked before any is compared with the store, so that a
  // file moved from one watched folder to another is followed, not forgotten.
  std::vector<std::string> with_files;
  std::unordered_set<std::string> seen;
  for (const auto& folder : folders) {
    if (!seen.insert(folder).second) continue;
    if (!listable(folder)) {
      log_watcher()->warn("Start-up scan: {} cannot be listed, its documents are kept", quoted_path(folder));
      continue;
    }
    log_watcher()->info("Start-up scan of watched folder: {}", quoted_path(folder));
    const auto stored = stored_paths(*db);
    WalkResult walked = scan_folder(app, folder, *db, *ingestion, reset, &stored);
    if (walked.stopped) return total;
    total.ingested += walked.counts.ingested;
    total.skipped += walked.counts.skipped;
    if (walked.files == 0) {
      log_watcher()->warn("Start-up scan: {} holds no file, its documents are kept", quoted_path(folder));
      continue;
    }
    with_files.push_back(folder);
  }
  for (const auto& folder : with_files) {
    if (reset.reset_since()) return total;
    total.removed += forget_vanished(*app, folder, *db, *ingestion, reset);
  }
  log_watcher()->info("Start-up scan complete: {} ingested, {} skipped (already indexed), {} removed (file gone)",
                      total.ingested, total.skipped, total.removed);
  return total;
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
