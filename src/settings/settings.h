// The user's settings record, its two JSON forms and the file settings.json
// in the application data directory. The API key is part of the record in
// memory but lives in the credential store, never in the file.
//
//   Settings s = load_settings(app_data_dir);          // never fails
//   SharedSettings shared(std::move(s));
//   shared.write([](Settings& s) { s.chunk_size = 256; });
//   Status saved = save_settings(app_data_dir, shared); // lock released first!
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error/result.h"
#include "platform/secret_store.h"
#include "settings/settings_record.h"

namespace tessaryn {

// The file's path in the application data directory.
std::filesystem::path settings_path(const std::filesystem::path& app_data_dir);

// Where the key in force came from, which decides what a save does with it.
enum class KeyOrigin {
  Stored,       // the credential store holds it
  File,         // a settings.json member of an older version; the store answered at start, so the key can move there
  FileOnly,     // the same, but the store could not be read at start: the key stays in the file
  Unsaved,      // held only in memory (set in code): the next save stores it
  Environment,  // GEMINI_API_KEY: used, never stored unless the user enters a key
};

// Builds the record at start-up: the file when it reads, else the defaults
// (with a warning saying why, when there is a file); the old embedding model
// name is migrated in memory; the key comes from the credential store, else
// the file, else GEMINI_API_KEY. Never fails, writes nothing. A file larger
// than 1 MiB does not read. `origin`, when given, receives where the key
// came from; `file_unread` whether a file was there that did not read.
Settings load_settings(const std::filesystem::path& app_data_dir,
                       const platform::SecretStore& secrets = platform::SecretStore(), KeyOrigin* origin = nullptr,
                       bool* file_unread = nullptr);

class SharedSettings;
Status save_settings(const std::filesystem::path& app_data_dir, SharedSettings& settings,
                     const platform::SecretStore& secrets);
Status change_settings(const std::filesystem::path& app_data_dir, SharedSettings& settings,
                       const platform::SecretStore& secrets, const std::function<void(Settings&)>& change);

// The one record behind the settings reader-writer lock. Readers copy out
// what they need; nobody holds it across a request, a timer or a save.
class SharedSettings {
 public:
  // `file_unread`: the file there did not read, so the first save keeps it
  // aside as settings.json.unreadable before it writes.
  explicit SharedSettings(Settings initial = {}, KeyOrigin origin = KeyOrigin::Unsaved, bool file_unread = false)
      : settings_(std::move(initial)), keep_unread_file_(file_unread) {
    const auto& key = settings_.gemini_api_key;
    if (origin != KeyOrigin::Unsaved) settled_key_ = key;
    if (key && origin == KeyOrigin::Stored) stored_key_ = key;
    if (key && (origin == KeyOrigin::File || origin == KeyOrigin::FileOnly)) file_key_ = key;
    // A store that could not be read may hold an entry of ours.
    key_may_be_stored_ = key && (origin == KeyOrigin::Stored || origin == KeyOrigin::FileOnly);
    move_tried_ = origin != KeyOrigin::File;
  }
  SharedSettings(const SharedSettings&) = delete;
  SharedSettings& operator=(const SharedSettings&) = delete;

  // A private copy taken under the read lock.
  Settings clone() const {
    std::shared_lock lock(mutex_);
    return settings_;
  }
  // f(const Settings&) under the read lock; returns what f returns.
  template <typename F>
  decltype(auto) read(F&& f) const {
    std::shared_lock lock(mutex_);
    return std::forward<F>(f)(static_cast<const Settings&>(settings_));
  }
  // f(Settings&) under the write lock; returns what f returns.
  template <typename F>
  decltype(auto) write(F&& f) {
    std::unique_lock lock(mutex_);
    return std::forward<F>(f)(settings_);
  }

 private:
  friend Status save_settings(const std::filesystem::path&, SharedSettings&, const platform::SecretStore&);
  friend Status change_settings(const std::filesystem::path&, SharedSettings&, const platform::SecretStore&,
                                const std::function<void(Settings&)>&);
  Status save_locked(const std::filesystem::path& app_data_dir, const platform::SecretStore& secrets);

  mutable std::shared_mutex mutex_;
  Settings settings_;

  // The key bookkeeping of saves, under save_mutex_ (taken before mutex_).
  std::mutex save_mutex_;
  // The key in force as last saved: only a key that differs from it goes to the store.
  std::optional<std::string> settled_key_;
  // The entry the credential store is known to hold; none when unknown or absent.
  std::optional<std::string> stored_key_;
  // Whether the store may hold an entry of ours, so a cleared key must be removed.
  bool key_may_be_stored_ = false;
  // The key an older settings.json held, kept in that file until the store
  // holds it, so a keyring that fails cannot lose it.
  std::optional<std::string> file_key_;
  // Whether moving that key to the store was tried: once a run, where the store answered at start.
  bool move_tried_ = true;
  // Whether the file that did not read at start is still in the save's way.
  bool keep_unread_file_ = false;
};

// Writes the record: a key that differs from the one last saved goes to the
// credential store first (written, or removed when there is none), then
// settings.json from a copy taken under the read lock (to a temporary file in
// the same folder, flushed and renamed over the old one). A key read from an
// older settings.json stays in that file until the store holds it; where
// the store answered at start, the first save of the run tries to move it
// there, and a failure of that move is logged, not returned. A file that did
// not read at start is first renamed to settings.json.unreadable (logged);
// when it cannot be, the save fails and writes nothing over it. Saves run one
// at a time. Never call it while holding the write lock.
// AppError::Json when the record cannot be serialised, AppError::Io with the
// system's or the store's message when the file or the key cannot be written;
// nothing is written then (a key stored before the file failed is put back).
// Removing a key fails the save only where the store is known to hold it;
// where it only may hold one (a write that had no answer, a store unread at
// start), the failure is logged and the save goes on.
Status save_settings(const std::filesystem::path& app_data_dir, SharedSettings& settings,
                     const platform::SecretStore& secrets = platform::SecretStore());

// Applies `change` to the record under the write lock and saves it, as one
// step among other changes. When the save fails, every field `change` set
// goes back to what it held before (unless another writer changed it since),
// so the record is as it was, and the save's error is returned.
Status change_settings(const std::filesystem::path& app_data_dir, SharedSettings& settings,
                       const platform::SecretStore& secrets, const std::function<void(Settings&)>& change);

}  // namespace tessaryn
