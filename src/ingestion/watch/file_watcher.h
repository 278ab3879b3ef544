// The one file-system change watcher: inotify, one watch per folder of each
// watched tree, turned into created / modified / deleted events for files of
// a known document type on a bounded channel that is never waited on.
//
//   TRY_ASSIGN(made, FileWatcher::create());
//   auto [watcher, receiver] = std::move(made);
//   TRY_STATUS(watcher->watch("/home/me/Documents"));
//   while (auto ev = receiver.recv()) ...   // ends once the watcher is gone
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "error/result.h"
#include "ingestion/watch/watch_channel.h"

namespace tessaryn::ingestion {

class FileWatcher {
 public:
  // The watcher with its reading thread, and the receiving end of its channel.
  static Result<std::pair<std::unique_ptr<FileWatcher>, WatchReceiver>> create();
  // Stops the reading thread and releases both sending handles.
  ~FileWatcher();
  FileWatcher(const FileWatcher&) = delete;
  FileWatcher& operator=(const FileWatcher&) = delete;

  // Watches the folder and every folder below it, and those that appear
  // later. Each exact text is one entry: "/a/docs" and "/a/docs/" share the
  // watches, and the tree stays watched until both are unwatched. A folder
  // below it that cannot be read is a warning; folders that the kernel's
  // limits keep from being watched leave the rest watched and make the
  // result an error that says how many and why. Watching a folder again
  // tries those folders again.
  Status watch(const std::filesystem::path& folder);
  // True while the folder (this exact text) is watched: false once it was
  // deleted or moved away, until it is watched again.
  bool watching(const std::filesystem::path& folder) const;
  // The error `watch` gives while folders below it, those that appeared
  // later too, are kept from being watched by the kernel's limits.
  std::optional<std::string> partly_watched(const std::filesystem::path& folder) const;
  // Unwatching a folder that is not watched (or was deleted) succeeds.
  Status unwatch(const std::filesystem::path& folder);

  // Number of inotify watches held.
  std::size_t watch_count() const;
  // Holds event handling while the lock lives, so the kernel's queue fills;
  // for tests of an overflow.
  std::unique_lock<std::mutex> pause_events();

  struct Impl;

 private:
  explicit FileWatcher(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessaryn::ingestion
