#include "capture/capturer.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "capture/manager.h"
#include "platform/screen.h"
#include "util/log.h"
#include "util/path_text.h"
#include "util/time.h"

namespace tessaryn::capture {

namespace fs = std::filesystem;

namespace {

const log::Logger capturer_log{"tessaryn_lib::capture::capturer"};

const log::Logger capture_log_capturer{"tessaryn_lib::capture"};

// Names tried after the plain one before giving up.
constexpr int kMaxNameSuffix = 9999;

std::string errno_text(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

// Puts `tmp` under `target` unless that name exists. EEXIST when it does.
int place_without_replacing(const fs::path& tmp, const fs::path& target) {
  if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return 0;
  int err = errno;
  if (err != EINVAL && err != ENOSYS) return err;
  // File systems without RENAME_NOREPLACE: a hard link fails on an existing name too.
  if (::link(tmp.c_str(), target.c_str()) != 0) return errno;
  ::unlink(tmp.c_str());
  return 0;
}

// The grab written into the captures folder, with its size as the file system reports it.
Result<CaptureResult> save(const CaptureManager& manager, const platform::RgbaImage& image, CaptureMode mode,
                           std::optional<std::string> source_app, std::optional<std::string> window_title) {
  CaptureResult r;
  r.captured_at = utc_now();
  r.source_app = std::move(source_app);
  r.window_title = std::move(window_title);
  r.width = image.width;
  r.height = image.height;
  r.mode = mode;
  auto written = write_capture_file(manager.captures_dir(), r.captured_at, image);
  if (!written.ok()) return AppError::capture("Failed to save screenshot: " + written.error().message());
  struct stat st {};
  if (::stat(written.value().c_str(), &st) != 0) return AppError::io_errno("", errno);
  r.path = written.value();
  r.file_size = static_cast<std::uint64_t>(st.st_size);
  return r;
}

Result<CaptureResult> capture_active_window(const CaptureManager& manager) {
  auto screen = platform::Screen::open();
  if (!screen.ok()) return AppError::capture("Failed to enumerate windows: " + screen.error().message());
  auto listed = screen.value()->list_windows();
  if (!listed.ok()) return AppError::capture("Failed to enumerate windows: " + listed.error().message());
  // The program's own windows are never captured.
  std::vector<platform::WindowEntry> windows;
  for (auto& w : listed.value()) {
    if (!w.own) windows.push_back(std::move(w));
  }
  auto active = screen.value()->active_window();
  if (!active) return AppError::capture("No foreground window found");
  const platform::WindowEntry* chosen = nullptr;
  for (const auto& w : windows) {
    if (w.id == *active) chosen = &w;
  }
  if (chosen == nullptr) {
    for (const auto& w : windows) {
      if (!w.title.empty() && !w.minimized) {
        chosen = &w;
        break;
      }
    }
  }
  if (chosen == nullptr) return AppError::capture("Could not find capturable foreground window");
  // Whatever way it was chosen, the window passes the filter before anything is taken.
  std::string process = chosen->pid ? get_process_name(*chosen->pid).value_or("") : "";
  if (!manager.filter_allows(process, chosen->title)) {
    return AppError::capture("Window '" + chosen->title + "' matches filter rules, skipping capture");
  }
  auto image = screen.value()->capture_window(chosen->id);
  if (!image.ok()) return AppError::capture("Failed to capture window: " + image.error().message());
  TRY_ASSIGN(r, save(manager, image.value(), CaptureMode::ActiveWindow, chosen->app_name, chosen->title));
  capturer_log()->info("Captured active window: {} - {} ({}x{})", *r.source_app, *r.window_title, r.width, r.height);
  return r;
}

Result<CaptureResult> capture_full_screen(const CaptureManager& manager) {
  auto screen = platform::Screen::open();
  if (!screen.ok()) return AppError::capture("Failed to enumerate monitors: " + screen.error().message());
  auto monitors = screen.value()->list_monitors();
  if (!monitors.ok()) return AppError::capture("Failed to enumerate monitors: " + monitors.error().message());
  if (monitors.value().empty()) return AppError::capture("No monitors found");
  auto image = screen.value()->capture_monitor(monitors.value().front());
  if (!image.ok()) return AppError::capture("Failed to capture screen: " + image.error().message());
  return save(manager, image.value(), CaptureMode::FullScreen, std::nullopt, std::nullopt);
}

}  // namespace

Status make_captures_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir.parent_path(), ec);
  if (ec) return AppError::io_errno(dir.parent_path().string(), ec.value());
  if (::mkdir(dir.c_str(), 0700) == 0) return ok_status();
  int err = errno;
  if (err == EEXIST && fs::is_directory(dir, ec)) return ok_status();
  return AppError::io_errno(dir.string(), err == EEXIST ? ENOTDIR : err);
}

fs::path capture_file_path(const fs::path& captures_dir, DateTime captured_at) {
  return captures_dir / ("capture_" + format_utc(captured_at, "%Y-%m-%d_%H-%M-%S") + ".png");
}

Result<fs::path> write_capture_file(const fs::path& captures_dir, DateTime captured_at,
                                    const platform::RgbaImage& image) {
  std::string tmpl = (captures_dir / ".capture-XXXXXX.tmp").string();
  int fd = ::mkostemps(tmpl.data(), 4, O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    // The folder was removed while the program ran.
    TRY_STATUS(make_captures_dir(captures_dir));
    tmpl = (captures_dir / ".capture-XXXXXX.tmp").string();
    fd = ::mkostemps(tmpl.data(), 4, O_CLOEXEC);
  }
  if (fd < 0) return AppError::io_errno("", errno);
  fs::path tmp = tmpl;
  std::FILE* out = ::fdopen(fd, "wb");
  if (out == nullptr) {
    int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return AppError::io_errno("", err);
  }
  Status written = platform::write_png(out, image);
  int close_err = std::fclose(out) != 0 ? errno : 0;
  if (!written.ok() || close_err != 0) {
    ::unlink(tmp.c_str());
    if (!written.ok()) return std::move(written).error();
    return AppError::io_errno("", close_err);
  }
  fs::path base = capture_file_path(captures_dir, captured_at);
  for (int n = 0; n <= kMaxNameSuffix; ++n) {
    fs::path target = n == 0 ? base : base.parent_path() / (base.stem().string() + "_" + std::to_string(n) + ".png");
    int err = place_without_replacing(tmp, target);
    if (err == 0) return target;
    if (err != EEXIST) {
      ::unlink(tmp.c_str());
      return AppError::io_errno("", err);
    }
  }
  ::unlink(tmp.c_str());
  return AppError::io("Every file name for this second is taken");
}

Result<CaptureResult> capture_screen(const CaptureManager& manager, CaptureMode mode) {
  return mode == CaptureMode::ActiveWindow ? capture_active_window(manager) : capture_full_screen(manager);
}

std::uint64_t delete_old_capture_files(const CaptureManager& manager) {
  return delete_old_capture_files(manager.captures_dir(), manager.config().retention_days, utc_now());
}

std::uint64_t delete_old_capture_files(const fs::path& captures_dir, std::uint32_t retention_days, DateTime now) {
  // In whole seconds and 64-bit: a retention of 2^32 - 1 days reaches back
  // about 11.8 million years, far inside the range, so nothing wraps.
  auto now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  std::int64_t cutoff_sec = now_ns / 1'000'000'000 - std::int64_t{retention_days} * 86'400;
  std::int64_t cutoff_nsec = now_ns % 1'000'000'000;
  if (cutoff_nsec < 0) {
    cutoff_nsec += 1'000'000'000;
    --cutoff_sec;
  }
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(captures_dir.c_str()), &::closedir);
  if (!dir) return 0;
  std::uint64_t count = 0;
  while (dirent* e = ::readdir(dir.get())) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    fs::path path = captures_dir / e->d_name;
    struct stat st {};
    // The entry itself: a symbolic link is judged and deleted as the link.
    if (::lstat(path.c_str(), &st) != 0) continue;
    bool older =
        st.st_mtim.tv_sec < cutoff_sec || (st.st_mtim.tv_sec == cutoff_sec && st.st_mtim.tv_nsec < cutoff_nsec);
    if (!older) continue;
    if (::unlink(path.c_str()) == 0) {
      ++count;
      capture_log_capturer()->debug("Deleted old capture: {}", quoted_path(path));
    } else {
      capture_log_capturer()->warn("Failed to delete old capture {}: {}", quoted_path(path), errno_text(errno));
    }
  }
  if (count > 0) capture_log_capturer()->info("Cleaned up {} old captures", count);
  return count;
}

}  // namespace tessaryn::capture
