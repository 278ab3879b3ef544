// The user's settings record and its two JSON forms. Values only: the
// file, the credential store and the shared lock are in state/settings.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.h"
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
// text is not valid UTF-8. `with_key` keeps the member, as older files had it.
Result<std::string> settings_file_text(const Settings& settings, bool with_key = false);

}  // namespace tessaryn
