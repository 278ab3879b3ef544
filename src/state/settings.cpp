#include "state/settings.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>

#include "util/log.h"
#include "util/misc.h"

namespace tessaryn {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSettingsFile = "settings.json";
constexpr std::string_view kOldEmbeddingModel = "text-embedding-004";
constexpr std::string_view kEmbeddingModel = "gemini-embedding-001";

std::shared_ptr<spdlog::logger> logger() {
  static auto lg = log::get("tessaryn_lib::state");
  return lg;
}

Result<std::vector<std::string>> read_string_list(const json::Value& v) {
  if (!v.is_array()) return json::invalid_type(v, "a sequence");
  std::vector<std::string> out;
  out.reserve(v.items().size());
  for (const auto& item : v.items()) {
    TRY_ASSIGN(text, json::read_string(item));
    out.push_back(std::move(text));
  }
  return out;
}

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
       [](Settings& s, const json::Value& v) { return assign(s.watched_folders, v, read_string_list); }},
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
       [](Settings& s, const json::Value& v) { return assign(s.capture_app_list, v, read_string_list); }},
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
    return json::error_at(array, "invalid length " + std::to_string(items.size()) +
                                     ", expected struct Settings with 18 elements");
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

Status write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return AppError::io_errno("", errno);
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok_status();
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

Result<std::string> settings_file_text(const Settings& settings) {
  try {
    return record_json(settings, false).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
  } catch (const nlohmann::json::exception& e) {
    // "[json.exception.type_error.316] invalid UTF-8 byte ..." -> the part after the tag.
    std::string message = e.what();
    if (auto end = message.find("] "); message.starts_with("[json.exception") && end != std::string::npos) {
      message.erase(0, end + 2);
    }
    return AppError::json(std::move(message));
  }
}

fs::path settings_path(const fs::path& app_data_dir) { return app_data_dir / kSettingsFile; }

Settings load_settings(const fs::path& app_data_dir, const platform::SecretStore& secrets) {
  Settings settings;
  // Any failure here means the defaults, silently; the file is left as it is.
  if (auto text = read_file(settings_path(app_data_dir)); text.ok()) {
    if (auto read = read_settings_json(*text); read.ok()) settings = std::move(read).value();
  }

  if (settings.embedding_model == kOldEmbeddingModel) {
    logger()->info("Migrating embedding model from text-embedding-004 to gemini-embedding-001");
    settings.embedding_model = kEmbeddingModel;
  }

  auto stored = secrets.read();
  if (!stored.ok()) {
    logger()->warn("Credential store unavailable, no stored API key: {}", stored.error().message());
  } else if (stored->has_value()) {
    settings.gemini_api_key = std::move(**stored);
    return settings;
  }
  if (settings.gemini_api_key) return settings;
  if (const char* env = std::getenv("GEMINI_API_KEY"); env != nullptr) {
    settings.gemini_api_key = std::string(env);
    logger()->info("Using GEMINI_API_KEY from environment variable");
  }
  return settings;
}

Status write_file_atomically(const fs::path& path, std::string_view text) {
  // Overlapping saves share the one temporary file, so they go one at a time.
  static std::mutex writers;
  std::lock_guard guard(writers);

  fs::path tmp = path;
  tmp += ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return AppError::io_errno("", errno);
  Status written = write_all(fd, text);
  if (written.ok() && ::fsync(fd) != 0) written = AppError::io_errno("", errno);
  if (::close(fd) != 0 && written.ok()) written = AppError::io_errno("", errno);
  if (written.ok() && ::rename(tmp.c_str(), path.c_str()) != 0) written = AppError::io_errno("", errno);
  if (!written.ok()) {
    ::unlink(tmp.c_str());
    return written;
  }
  // Make the rename itself durable; the new file is complete either way.
  fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return ok_status();
}

Status save_settings(const fs::path& app_data_dir, const SharedSettings& settings,
                     const platform::SecretStore& secrets) {
  return settings.read([&](const Settings& s) -> Status {
    TRY_ASSIGN(text, settings_file_text(s));
    TRY_STATUS(write_file_atomically(settings_path(app_data_dir), text));
    if (s.gemini_api_key) return secrets.write(*s.gemini_api_key);
    // A desktop without a keyring can still save settings that hold no key.
    if (!settings.key_may_be_stored()) return ok_status();
    TRY_STATUS(secrets.remove());
    settings.key_removed();
    return ok_status();
  });
}

}  // namespace tessaryn
