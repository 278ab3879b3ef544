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
  File,         // a settings.json member of an older version: it stays there until the store holds a key
  Unsaved,      // held only in memory (set in code): the next save stores it
  Environment,  // GEMINI_API_KEY: used, never stored unless the user enters a key
};

// Builds the record at start-up: the file when it reads, else the defaults;
// the old embedding model name is migrated in memory; the key comes from the
// credential store, else the file, else GEMINI_API_KEY. Never fails, writes
// nothing. `origin`, when given, receives where the key came from.
Settings load_settings(const std::filesystem::path& app_data_dir,
                       const platform::SecretStore& secrets = platform::SecretStore(), KeyOrigin* origin = nullptr);

class SharedSettings;
Status save_settings(const std::filesystem::path& app_data_dir, SharedSettings& settings,
                     const platform::SecretStore& secrets);

// The one record behind the settings reader-writer lock. Readers copy out
// what they need; nobody holds it across a request, a timer or a save.
class SharedSettings {
 public:
  explicit SharedSettings(Settings initial = {}, KeyOrigin origin = KeyOrigin::Unsaved)
      : settings_(std::move(initial)), settled_key_(settings_.gemini_api_key) {
    const auto& key = settings_.gemini_api_key;
    if (key && origin == KeyOrigin::Stored) stored_key_ = key;
    if (key && origin == KeyOrigin::Environment) env_key_ = key;
    if (key && origin == KeyOrigin::File) file_key_ = key;
    key_may_be_stored_ = key.has_value() && origin != KeyOrigin::Environment;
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

  mutable std::shared_mutex mutex_;
  Settings settings_;

  // The key bookkeeping of saves, under save_mutex_ (taken before mutex_).
  std::mutex save_mutex_;
  // The key last in force with everything saved: a failed key save puts it back.
  std::optional<std::string> settled_key_;
  // The entry the credential store is known to hold; none when unknown or absent.
  std::optional<std::string> stored_key_;
  // The environment's key in force since the start, never stored.
  std::optional<std::string> env_key_;
  // Whether the store may hold an entry of ours, so a cleared key must be removed.
  bool key_may_be_stored_ = false;
  // The key an older settings.json held, kept in that file until the store
  // has taken over, so a keyring that fails cannot lose it.
  std::optional<std::string> file_key_;
};

// Writes the record: settings.json first from a copy taken under the read
// lock (to a temporary file in the same folder, flushed and renamed over the old one),
// then the credential store's entry brought in line with the key, only where
// it differs from what the store is known to hold: a key the store holds or
// the environment's key in force since the start is not written again, and
// with no key the entry is removed only when one may be stored. When that
// key step fails, the key in memory goes back to the one in force before
// (the file holds no key, so it is right as written). A key read from an
// older settings.json stays in the file until the store step succeeds, and
// the file is then written once more without it. Saves run one at a time. Never call it while holding the write lock.
// AppError::Json when the record cannot be serialised, AppError::Io when the
// file cannot be written (nothing else happens then) or when the key cannot
// be stored, with a text that says the settings were saved and the key was not.
Status save_settings(const std::filesystem::path& app_data_dir, SharedSettings& settings,
                     const platform::SecretStore& secrets = platform::SecretStore());

// The file part of a save alone: replaces `path` atomically with `text`.
Status write_file_atomically(const std::filesystem::path& path, std::string_view text);

}  // namespace tessaryn
