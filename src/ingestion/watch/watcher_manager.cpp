#include "ingestion/watch/watcher_manager.h"

#include <mutex>

#include "util/log.h"
#include "util/path_text.h"

namespace tessaryn::ingestion {

namespace {

const log::Logger log_watcher_manager{"tessaryn_lib::ingestion::watcher_manager"};

}  // namespace

Status WatcherManager::start() {
  std::unique_lock watcher_lock(watcher_mu_);
  if (watcher_) {
    log_watcher_manager()->info("File watcher already running");
    return {};
  }
  log_watcher_manager()->info("Starting file watcher...");
  TRY_ASSIGN(made, FileWatcher::create());
  watcher_ = std::move(made.first);
  {
    std::unique_lock lock(receiver_mu_);
    receiver_.reset();
    receiver_.emplace(std::move(made.second));
  }
  {
    std::unique_lock lock(running_mu_);
    is_running_ = true;
  }
  log_watcher_manager()->info("File watcher started successfully");
  return {};
}

void WatcherManager::stop() {
  log_watcher_manager()->info("stop() called - stopping file watcher");
  {
    std::unique_lock lock(watcher_mu_);
    watcher_.reset();
  }
  {
    std::unique_lock lock(receiver_mu_);
    receiver_.reset();
  }
  {
    std::unique_lock lock(running_mu_);
    is_running_ = false;
  }
  {
    std::unique_lock lock(paths_mu_);
    watched_paths_.clear();
  }
  log_watcher_manager()->info("File watcher stopped");
}

Status WatcherManager::watch_folder(std::filesystem::path path) {
  std::unique_lock watcher_lock(watcher_mu_);
  if (!watcher_) return {};
  Status watched = watcher_->watch(path);
  if (!watched.ok() && !watcher_->watching(path)) return watched;
  std::unique_lock lock(paths_mu_);
  watched_paths_.insert(std::move(path));
  return watched;
}

Status WatcherManager::unwatch_folder(const std::filesystem::path& path) {
  log_watcher_manager()->info("remove_folder called for: {}", quoted_path(path));
  std::unique_lock watcher_lock(watcher_mu_);
  if (!watcher_) return {};
  TRY_STATUS(watcher_->unwatch(path));
  std::unique_lock lock(paths_mu_);
  watched_paths_.erase(path);
  return {};
}

std::optional<WatchReceiver> WatcherManager::take_receiver() {
  std::optional<WatchReceiver> out;
  {
    std::unique_lock lock(receiver_mu_);
    out.swap(receiver_);
  }
  if (out) {
    log_watcher_manager()->info("Event processor: Got receiver");
  } else {
    log_watcher_manager()->warn("Event processor: No receiver available");
  }
  return out;
}

bool WatcherManager::is_running() const {
  std::shared_lock lock(running_mu_);
  return is_running_;
}

std::set<std::filesystem::path> WatcherManager::watched_paths() const {
  std::shared_lock lock(paths_mu_);
  return watched_paths_;
}

std::optional<std::string> WatcherManager::problem(const std::filesystem::path& path) const {
  std::shared_lock watcher_lock(watcher_mu_);
  if (!watcher_) return std::nullopt;
  std::shared_lock lock(paths_mu_);
  if (!watched_paths_.count(path)) return std::string(kFolderNotWatched) + ": " + path_text(path);
  if (!watcher_->watching(path)) return std::string(kWatchedFolderGone) + ": " + path_text(path);
  return watcher_->partly_watched(path);
}

}  // namespace tessaryn::ingestion
