#include "settings/settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "util/file.h"
#include "util/log.h"

namespace tessaryn {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSettingsFile = "settings.json";
constexpr std::string_view kOldEmbeddingModel = "text-embedding-004";
constexpr std::string_view kEmbeddingModel = "gemini-embedding-001";
constexpr std::uint64_t kMaxSettingsFile = 1 << 20;
constexpr std::string_view kUnreadSuffix = ".unreadable";

const log::Logger logger{"tessaryn_lib::state"};

// The record in the file; none when there is no file; an error saying why
// the file does not read.
Result<std::optional<Settings>> read_settings_file(const fs::path& path) {
  auto file = RegularFile::open(path);
  if (file.missing()) return std::optional<Settings>();
  if (!file.ok()) return file.open_error(path);
  // No record comes near it: whatever is this large is not read into memory.
  if (file.size() > kMaxSettingsFile)
    return AppError::io(fmt::format("{}: larger than 1 MiB ({} bytes)", path.string(), file.size()));
  std::string text;
  if (!file.read_all(text)) return AppError::io_errno(path.string(), errno);
  TRY_ASSIGN(record, read_settings_json(text));
  return std::optional<Settings>(std::move(record));
}

// Moves a file that did not read at start out of the way of the save that
// would write over it, to the one name beside it that keeps the latest such file.
Status keep_unread_file(const fs::path& path) {
  const fs::path kept = path.string() + std::string(kUnreadSuffix);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? ok_status() : AppError::io_errno(path.string(), errno);
  // A folder there fails the save itself and loses nothing.
  if (S_ISDIR(st.st_mode)) return ok_status();
  if (::rename(path.c_str(), kept.c_str()) != 0) return AppError::io_errno(kept.string(), errno);
  logger()->warn("The settings file {} did not read at start and is kept as {}", path.string(), kept.string());
  return ok_status();
}

// Puts back each field that the change set, unless another writer has
// changed it since.
template <typename... Members>
void undo_fields(Settings& now, const Settings& before, const Settings& after, Members... members) {
  auto undo = [&](auto member) {
    if (now.*member == after.*member && !(after.*member == before.*member)) now.*member = before.*member;
  };
  (undo(members), ...);
}

void undo_change(Settings& now, const Settings& before, const Settings& after) {
  if (now == after) {
    now = before;
    return;
  }
  undo_fields(now, before, after, &Settings::gemini_api_key, &Settings::embedding_model, &Settings::ingestion_model,
              &Settings::reasoning_model, &Settings::chunk_size, &Settings::chunk_overlap,
              &Settings::max_context_chunks, &Settings::video_segment_duration, &Settings::keyframe_interval,
              &Settings::watched_folders, &Settings::auto_ingest_enabled, &Settings::screen_capture_enabled,
              &Settings::capture_interval_secs, &Settings::capture_mode, &Settings::capture_app_filter,
              &Settings::capture_app_list, &Settings::capture_retention_days, &Settings::capture_hotkey);
}

}  // namespace

fs::path settings_path(const fs::path& app_data_dir) { return app_data_dir / kSettingsFile; }

Settings load_settings(const fs::path& app_data_dir, const platform::SecretStore& secrets, KeyOrigin* origin,
                       bool* file_unread) {
  KeyOrigin ignored;
  KeyOrigin& from = origin != nullptr ? *origin : ignored;
  from = KeyOrigin::Unsaved;
  if (file_unread != nullptr) *file_unread = false;
  Settings settings;
  // A file that does not read means the defaults; the file is left as it is
  // until the first save keeps it aside.
  const fs::path path = settings_path(app_data_dir);
  if (auto read = read_settings_file(path); !read.ok()) {
    logger()->warn("The settings file {} does not read, so the settings start on the defaults: {}", path.string(),
                   read.error().to_string());
    if (file_unread != nullptr) *file_unread = true;
  } else if (*read) {
    settings = std::move(**read);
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
    from = KeyOrigin::Stored;
    return settings;
  }
  if (settings.gemini_api_key) {
    from = stored.ok() ? KeyOrigin::File : KeyOrigin::FileOnly;
    return settings;
  }
  if (const char* env = std::getenv("GEMINI_API_KEY"); env != nullptr) {
    settings.gemini_api_key = std::string(env);
    from = KeyOrigin::Environment;
    logger()->info("Using GEMINI_API_KEY from environment variable");
  }
  return settings;
}

Status SharedSettings::save_locked(const fs::path& app_data_dir, const platform::SecretStore& secrets) {
  const Settings record = clone();
  const std::optional<std::string>& key = record.gemini_api_key;
  // Serialised before the store is touched: a record that cannot be written changes nothing.
  Settings without_key = record;
  without_key.gemini_api_key.reset();
  TRY_ASSIGN(text, settings_file_text(without_key));

  // A changed key goes first: when the store cannot take it, nothing is written.
  const std::optional<std::string> stored_before = stored_key_;
  bool store_changed = false;
  if (key != settled_key_) {
    if (key && stored_key_ != key) {
      Status stored = secrets.write(*key);
      // A write that had no answer may still land. The key stored before
      // stays known as stored: a clear that cannot remove it must say so.
      key_may_be_stored_ = true;
      if (!stored.ok()) return stored;
      stored_key_ = key;
      store_changed = true;
    } else if (!key && key_may_be_stored_) {
      Status removed = secrets.remove();
      if (removed.ok()) {
        stored_key_.reset();
        key_may_be_stored_ = false;
        store_changed = true;
      } else if (stored_key_) {
        // Left there, the key would be back at the next start.
        return removed;
      } else {
        logger()->warn("The cleared API key may remain in the desktop keyring: {}", removed.error().message());
      }
    }
  } else if (key && file_key_ == key && !move_tried_) {
    // Once a run, a key an older settings.json holds moves to the store.
    move_tried_ = true;
    Status stored = secrets.write(*key);
    key_may_be_stored_ = true;
    if (stored.ok()) {
      stored_key_ = key;
    } else {
      logger()->warn("The API key stays in settings.json: the desktop keyring did not take it: {}",
                     stored.error().message());
    }
  }

  // The file keeps a key of an older version only while it is that key's one home.
  std::optional<std::string> file_member;
  if (key && file_key_ == key && stored_key_ != key) file_member = key;
  Status saved = ok_status();
  if (file_member) {
    auto with_key = settings_file_text(record, true);
    if (with_key.ok())
      text = std::move(with_key).value();
    else
      saved = std::move(with_key).error();
  }
  if (saved.ok() && keep_unread_file_) {
    saved = keep_unread_file(settings_path(app_data_dir));
    keep_unread_file_ = !saved.ok();
  }
  if (saved.ok()) saved = write_file_atomically(settings_path(app_data_dir), text);
  if (!saved.ok()) {
    if (store_changed) {
      // The key in force stays the one before, so the store goes back to it.
      Status back = stored_before ? secrets.write(*stored_before) : secrets.remove();
      if (back.ok()) {
        stored_key_ = stored_before;
        key_may_be_stored_ = stored_before.has_value();
      } else {
        logger()->warn("The desktop keyring could not be put back after a failed save: {}", back.error().message());
      }
    }
    return saved;
  }
  settled_key_ = key;
  file_key_ = std::move(file_member);
  return ok_status();
}

Status save_settings(const fs::path& app_data_dir, SharedSettings& settings, const platform::SecretStore& secrets) {
  std::lock_guard one_at_a_time(settings.save_mutex_);
  return settings.save_locked(app_data_dir, secrets);
}

Status change_settings(const fs::path& app_data_dir, SharedSettings& settings, const platform::SecretStore& secrets,
                       const std::function<void(Settings&)>& change) {
  std::lock_guard one_at_a_time(settings.save_mutex_);
  Settings before;
  Settings after;
  settings.write([&](Settings& s) {
    before = s;
    change(s);
    after = s;
  });
  Status saved = settings.save_locked(app_data_dir, secrets);
  if (!saved.ok()) settings.write([&](Settings& s) { undo_change(s, before, after); });
  return saved;
}

}  // namespace tessaryn