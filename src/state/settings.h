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
#include "util/json.h"

namespace tessaryn {

std::string default_capture_mode();        // "active_window"
std::string default_capture_app_filter();  // "none"
std::string default_capture_hotkey();      // "Ctrl+Shift+S"

// Default-constructed, the record holds the defaults (no key). Values are kept
// exactly as read or set: nothing here checks ranges or the capture texts.
struct Settings {
  std::optional<std::string> gemini_api_key;
  std::string embedding_model = "gemini-embedding-001";
  std::string ingestion_model = "gemini-2.0-flash";
  std::string reasoning_model = "gemini-2.0-flash";
  std::uint64_t chunk_size = 512;
  std::uint64_t chunk_overlap = 50;
  std::uint64_t max_context_chunks = 20;
  std::uint64_t video_segment_duration = 300;
  double keyframe_interval = 0.2;
  std::vector<std::string> watched_folders;
  bool auto_ingest_enabled = false;
  bool screen_capture_enabled = false;
  std::uint64_t capture_interval_secs = 60;
  std::string capture_mode = default_capture_mode();
  std::string capture_app_filter = default_capture_app_filter();
  std::vector<std::string> capture_app_list;
  std::uint32_t capture_retention_days = 7;
  std::string capture_hotkey = default_capture_hotkey();

  // Deep copy.
  Settings clone() const { return *this; }
  bool operator==(const Settings&) const = default;
};

// Reads a record from text: one JSON object (or the array form), blanks
// around it allowed, no byte-order mark, nothing after it. Errors are
// AppError::Json with the reader's message ("missing field `chunk_size`",
// "invalid type: floating point `512.0`, expected u64", ...).
Result<Settings> read_settings_json(std::string_view text);
// Reads a record from a parsed value (an object, or the array form), e.g.
// the `newSettings` argument of the page. Defaults fill the optional members.
Result<Settings> read_settings_value(const json::Value& value);

// Every member in declaration order, `gemini_api_key` included (null when absent).
json::ordered settings_to_json(const Settings& settings);
// The same as compact text (no whitespace between tokens).
std::string write_settings_json(const Settings& settings);
// What settings.json holds: the members without `gemini_api_key`, indented by
// two spaces, no line break after the closing brace. AppError::Json when a
// text is not valid UTF-8.
Result<std::string> settings_file_text(const Settings& settings);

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
