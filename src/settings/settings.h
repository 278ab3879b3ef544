// The user's settings record, its two JSON forms and the file settings.json
// in the application data directory. The API key is part of the record in
// memory but lives in the credential store, never in the file.
//
//   Settings s = load_settings(app_data_dir);          // never fails
//   SharedSettings shared(std::move(s));
//   shared.write([](Settings& s) { s.chunk_size = 256; });
//   Status saved = save_settings(app_data_dir, shared); // lock released first!
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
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

// Builds the record at start-up: the file when it reads, else the defaults;
// the old embedding model name is migrated in memory; the key comes from the
// credential store, else the file, else GEMINI_API_KEY. Never fails, writes nothing.
Settings load_settings(const std::filesystem::path& app_data_dir,
                       const platform::SecretStore& secrets = platform::SecretStore());

// The one record behind the settings reader-writer lock. Readers copy out
// what they need; nobody holds it across a request, a timer or a save.
class SharedSettings {
 public:
  explicit SharedSettings(Settings initial = {})
      : settings_(std::move(initial)), key_may_be_stored_(settings_.gemini_api_key.has_value()) {}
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
    KeyWatch watch{*this};
    return std::forward<F>(f)(settings_);
  }

  // Whether the credential store may hold our entry: a key was held at load
  // or has been set since, and no removal has succeeded after that. Without
  // one there is nothing to remove, and a save needs no credential store.
  bool key_may_be_stored() const { return key_may_be_stored_.load(); }
  // Called by a save, under the read lock, once the entry is gone.
  void key_removed() const { key_may_be_stored_.store(false); }

 private:
  // Notes a key left in the record by a change, before the write lock goes.
  struct KeyWatch {
    SharedSettings& shared;
    ~KeyWatch() {
      if (shared.settings_.gemini_api_key) shared.key_may_be_stored_.store(true);
    }
  };

  mutable std::shared_mutex mutex_;
  Settings settings_;
  mutable std::atomic<bool> key_may_be_stored_;
};

// Writes the record under the read lock: settings.json first (to a temporary
// file in the same folder, flushed and renamed over the old one), then the
// credential store's entry brought in line with the key (written when
// present, removed when absent and one may be stored: with no key at load
// and none set since, the store is not called). Never call it while holding
// the write lock.
// AppError::Json when the record cannot be serialised, AppError::Io when the
// file or the key entry cannot be written; the first failure ends the save.
Status save_settings(const std::filesystem::path& app_data_dir, const SharedSettings& settings,
                     const platform::SecretStore& secrets = platform::SecretStore());

// The file part of a save alone: replaces `path` atomically with `text`.
Status write_file_atomically(const std::filesystem::path& path, std::string_view text);

}  // namespace tessaryn
