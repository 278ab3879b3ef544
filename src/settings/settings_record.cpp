#include "settings/settings_record.h"

#include <array>

namespace tessaryn {
namespace {

Result<std::optional<std::string>> read_optional_string(const json::Value& v) {
  if (v.is_null()) return std::optional<std::string>{};
  TRY_ASSIGN(text, json::read_string(v));
  return std::optional<std::string>(std::move(text));
}

template <typename T, typename Read>
Status assign(T& target, const json::Value& v, Read read) {
  auto r = read(v);
  if (!r.ok()) return std::move(r).error();
  target = std::move(r).value();
  return ok_status();
}

// One member of the record: its key, whether a reader needs it, and how its
// value is read into the record.
struct Field {
  std::string_view key;
  bool required;
  Status (*read)(Settings&, const json::Value&);
};

const std::array<Field, 18>& fields() {
  static const std::array<Field, 18> table = {{
      {"gemini_api_key", false,
       [](Settings& s, const json::Value& v) { return assign(s.gemini_api_key, v, read_optional_string); }},
      {"embedding_model", true,
       [](Settings& s, const json::Value& v) { return assign(s.embedding_model, v, json::read_string); }},
      {"ingestion_model", true,
       [](Settings& s, const json::Value& v) { return assign(s.ingestion_model, v, json::read_string); }},
      {"reasoning_model", true,
       [](Settings& s, const json::Value& v) { return assign(s.reasoning_model, v, json::read_string); }},
      {"chunk_size", true, [](Settings& s, const json::Value& v) { return assign(s.chunk_size, v, json::read_u64); }},
      {"chunk_overlap", true,
       [](Settings& s, const json::Value& v) { return assign(s.chunk_overlap, v, json::read_u64); }},
      {"max_context_chunks", true,
       [](Settings& s, const json::Value& v) { return assign(s.max_context_chunks, v, json::read_u64); }},
      {"video_segment_duration", true,
       [](Settings& s, const json::Value& v) { return assign(s.video_segment_duration, v, json::read_u64); }},
      {"keyframe_interval", true,
       [](Settings& s, const json::Value& v) { return assign(s.keyframe_interval, v, json::read_f64); }},
      {"watched_folders", false,
       [](Settings& s, const json::Value& v) { return assign(s.watched_folders, v, json::read_string_list); }},
      {"auto_ingest_enabled", false,
       [](Settings& s, const json::Value& v) { return assign(s.auto_ingest_enabled, v, json::read_bool); }},
      {"screen_capture_enabled", false,
       [](Settings& s, const json::Value& v) { return assign(s.screen_capture_enabled, v, json::read_bool); }},
      {"capture_interval_secs", false,
       [](Settings& s, const json::Value& v) { return assign(s.capture_interval_secs, v, json::read_u64); }},
      {"capture_mode", false,
       [](Settings& s, const json::Value& v) { return assign(s.capture_mode, v, json::read_string); }},
      {"capture_app_filter", false,
       [](Settings& s, const json::Value& v) { return assign(s.capture_app_filter, v, json::read_string); }},
      {"capture_app_list", false,
       [](Settings& s, const json::Value& v) { return assign(s.capture_app_list, v, json::read_string_list); }},
      {"capture_retention_days", false,
       [](Settings& s, const json::Value& v) { return assign(s.capture_retention_days, v, json::read_u32); }},
      {"capture_hotkey", false,
       [](Settings& s, const json::Value& v) { return assign(s.capture_hotkey, v, json::read_string); }},
  }};
  return table;
}

constexpr std::size_t kRequiredPrefix = 9;  // gemini_api_key .. keyframe_interval

// Members are taken in the order they appear, so the first offending one is
// the one reported; missing members are reported after the last one.
Result<Settings> read_object(const json::Value& object) {
  const auto& table = fields();
  std::array<bool, 18> seen{};
  Settings s;
  for (const auto& [key, value] : object.members()) {
    for (std::size_t i = 0; i < table.size(); ++i) {
      if (table[i].key != key) continue;
      if (seen[i]) return json::duplicate_field(value, key);
      seen[i] = true;
      TRY_STATUS(table[i].read(s, value));
      break;
    }
  }
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (table[i].required && !seen[i]) return json::missing_field(object, table[i].key);
  }
  return s;
}

Result<Settings> read_array(const json::Value& array) {
  const auto& table = fields();
  const auto& items = array.items();
  if (items.size() < kRequiredPrefix || items.size() > table.size()) {
    return json::error_at(
        array, "invalid length " + std::to_string(items.size()) + ", expected struct Settings with 18 elements");
  }
  Settings s;
  for (std::size_t i = 0; i < items.size(); ++i) TRY_STATUS(table[i].read(s, items[i]));
  return s;
}

json::ordered record_json(const Settings& s, bool with_key) {
  json::ordered j = json::ordered::object();
  if (with_key) j["gemini_api_key"] = s.gemini_api_key ? json::ordered(*s.gemini_api_key) : json::ordered(nullptr);
  j["embedding_model"] = s.embedding_model;
  j["ingestion_model"] = s.ingestion_model;
  j["reasoning_model"] = s.reasoning_model;
  j["chunk_size"] = s.chunk_size;
  j["chunk_overlap"] = s.chunk_overlap;
  j["max_context_chunks"] = s.max_context_chunks;
  j["video_segment_duration"] = s.video_segment_duration;
  j["keyframe_interval"] = s.keyframe_interval;
  j["watched_folders"] = s.watched_folders;
  j["auto_ingest_enabled"] = s.auto_ingest_enabled;
  j["screen_capture_enabled"] = s.screen_capture_enabled;
  j["capture_interval_secs"] = s.capture_interval_secs;
  j["capture_mode"] = s.capture_mode;
  j["capture_app_filter"] = s.capture_app_filter;
  j["capture_app_list"] = s.capture_app_list;
  j["capture_retention_days"] = s.capture_retention_days;
  j["capture_hotkey"] = s.capture_hotkey;
  return j;
}

}  // namespace

std::string default_capture_mode() { return "active_window"; }
std::string default_capture_app_filter() { return "none"; }
std::string default_capture_hotkey() { return "Ctrl+Shift+S"; }

Result<Settings> read_settings_value(const json::Value& value) {
  if (value.is_array()) return read_array(value);
  if (!value.is_object()) return json::invalid_type(value, "struct Settings");
  return read_object(value);
}

Result<Settings> read_settings_json(std::string_view text) {
  TRY_ASSIGN(value, json::parse(text));
  return read_settings_value(value);
}

json::ordered settings_to_json(const Settings& settings) { return record_json(settings, true); }

std::string write_settings_json(const Settings& settings) { return json::dump(record_json(settings, true)); }

Result<std::string> settings_file_text(const Settings& settings, bool with_key) {
  try {
    return record_json(settings, with_key).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
  } catch (const nlohmann::json::exception& e) {
    // "[json.exception.type_error.316] invalid UTF-8 byte ..." -> the part after the tag.
    std::string message = e.what();
    if (auto end = message.find("] "); message.starts_with("[json.exception") && end != std::string::npos) {
      message.erase(0, end + 2);
    }
    return AppError::json(std::move(message));
  }
}

}  // namespace tessaryn
