#include "settings/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "util/file.h"
#include "util/log.h"

namespace tessaryn {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSettingsFile = "settings.json";
constexpr std::string_view kOldEmbeddingModel = "text-embedding-004";
constexpr std::string_view kEmbeddingModel = "gemini-embedding-001";

const log::Logger logger{"tessaryn_lib::state"};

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

fs::path settings_path(const fs::path& app_data_dir) { return app_data_dir / kSettingsFile; }

Settings load_settings(const fs::path& app_data_dir, const platform::SecretStore& secrets, KeyOrigin* origin) {
  KeyOrigin ignored;
  KeyOrigin& from = origin != nullptr ? *origin : ignored;
  from = KeyOrigin::Unsaved;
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
    from = KeyOrigin::Stored;
    return settings;
  }
  if (settings.gemini_api_key) {
    from = KeyOrigin::File;
    return settings;
  }
  if (const char* env = std::getenv("GEMINI_API_KEY"); env != nullptr) {
    settings.gemini_api_key = std::string(env);
    from = KeyOrigin::Environment;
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
  // Private whatever the folder's mode, also over a temporary left behind.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return AppError::io_errno("", errno);
  if (::fchmod(fd, 0600) != 0) {
    const int err = errno;
    ::close(fd);
    return AppError::io_errno("", err);
  }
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

Status save_settings(const fs::path& app_data_dir, SharedSettings& settings, const platform::SecretStore& secrets) {
  std::lock_guard one_at_a_time(settings.save_mutex_);
  const Settings record = settings.clone();
  std::optional<std::string> key = record.gemini_api_key;
  auto write_record = [&](const std::optional<std::string>& file_key) -> Status {
    Settings written = record;
    written.gemini_api_key = file_key;
    TRY_ASSIGN(text, settings_file_text(written, file_key.has_value()));
    return write_file_atomically(settings_path(app_data_dir), text);
  };
  // While an older file is the only home of the key in force, it keeps the
  // key until the store holds one.
  TRY_STATUS(write_record(settings.file_key_));

  Status stored = ok_status();
  if (key) {
    const bool known = settings.stored_key_ == key;
    const bool from_env = !settings.stored_key_ && settings.env_key_ == key;
    if (!known && !from_env) {
      stored = secrets.write(*key);
      // A write that timed out may still have landed.
      settings.key_may_be_stored_ = true;
      settings.stored_key_ = stored.ok() ? key : std::nullopt;
    }
  } else if (settings.key_may_be_stored_) {
    stored = secrets.remove();
    if (stored.ok()) {
      settings.key_may_be_stored_ = false;
      settings.stored_key_.reset();
    }
  }
  if (stored.ok()) {
    settings.settled_key_ = std::move(key);
    if (settings.file_key_) {
      settings.file_key_.reset();
      TRY_STATUS(write_record(std::nullopt));
    }
    return ok_status();
  }

  // The key in force stays the one before, unless another change came meanwhile.
  settings.write([&](Settings& s) {
    if (s.gemini_api_key == key) s.gemini_api_key = settings.settled_key_;
  });
  return AppError::io(
      fmt::format("The settings were saved, but the API key was not {}: {}; the previous key stays in use",
                  key ? "stored" : "removed", stored.error().message()));
}

}  // namespace tessaryn