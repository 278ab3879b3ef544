// Owner of the single file watcher: its channel's receiving end until the
// event processor takes it, the running flag and the watched folders. Each
// member has its own lock; the watcher's lock comes first when two are held.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>

#include "error/result.h"
#include "ingestion/watch/file_watcher.h"

namespace tessaryn::ingestion {

class WatcherManager {
 public:
  WatcherManager() = default;
  WatcherManager(const WatcherManager&) = delete;
  WatcherManager& operator=(const WatcherManager&) = delete;

  // Creates the watcher and a fresh channel; a no-op while one runs.
  Status start();
  // Releases the watcher (its processor ends after the buffered events),
  // the receiver and the folder set. Cannot fail.
  void stop();
  // Without a running watcher nothing is watched and nothing recorded. A
  // folder only partly watched is recorded, and its error returned.
  Status watch_folder(std::filesystem::path path);
  Status unwatch_folder(const std::filesystem::path& path);
  // The receiving end, once per channel.
  std::optional<WatchReceiver> take_receiver();

  bool is_running() const;
  std::set<std::filesystem::path> watched_paths() const;
  // While the watcher runs, why the folder is not wholly watched: never
  // watched, deleted or moved away since, or only partly watched (the
  // kernel's watch limit). Nothing when it is, or when no watcher runs.
  std::optional<std::string> problem(const std::filesystem::path& path) const;

 private:
  mutable std::shared_mutex receiver_mu_;
  std::optional<WatchReceiver> receiver_;
  mutable std::shared_mutex running_mu_;
  bool is_running_ = false;
  mutable std::shared_mutex watcher_mu_;
  std::unique_ptr<FileWatcher> watcher_;
  mutable std::shared_mutex paths_mu_;
  std::set<std::filesystem::path> watched_paths_;
};

}  // namespace tessaryn::ingestion
