#include "framework/tray_folder.h"

#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/log.h"

namespace tessaryn::framework {

namespace fs = std::filesystem;

namespace {

const log::Logger log_tray_folder{"framework::tray"};

// A real directory (no link) of ours; private when only we can enter it.
bool our_folder(const fs::path& p, bool private_only) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (!private_only || (st.st_mode & 077) == 0);
}

// Makes `p` a private folder of ours, or tells why it cannot be one.
Status make_private_folder(const fs::path& p) {
  if (::mkdir(p.c_str(), 0700) != 0 && errno != EEXIST)
    return AppError::framework(fmt::format("cannot create {}: {}", p.string(), std::strerror(errno)));
  if (!our_folder(p, true)) return AppError::framework(fmt::format("{} is not a private folder of ours", p.string()));
  return {};
}

bool process_gone(long pid) { return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }

}  // namespace

void remove_stale_tray_folders(const fs::path& base, const std::string& identifier) {
  std::error_code ec;
  const std::string prefix = identifier + "-";
  for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
    std::string digits = name.substr(prefix.size());
    if (digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos) continue;
    long pid = std::stol(digits);
    if (pid == ::getpid() || !process_gone(pid) || !our_folder(it->path(), false)) continue;
    std::error_code rm;
    fs::remove_all(it->path(), rm);
    if (rm)
      log_tray_folder()->warn("Cannot remove the stale tray folder {}: {}", it->path().string(), rm.message());
    else
      log_tray_folder()->debug("Removed the stale tray folder {}", it->path().string());
  }
}

Result<fs::path> create_tray_folder(const std::string& identifier, const char* runtime_dir, const fs::path& temp_dir) {
  const std::string own = identifier + "-" + std::to_string(::getpid());
  std::string why = "XDG_RUNTIME_DIR is not set";
  if (runtime_dir && *runtime_dir == '/') {
    fs::path base = runtime_dir;
    std::error_code ec;
    if (fs::is_directory(base, ec)) {
      remove_stale_tray_folders(base, identifier);
      auto st = make_private_folder(base / own);
      if (st.ok()) return base / own;
      why = st.error().message();
    } else {
      why = fmt::format("XDG_RUNTIME_DIR ({}) is not a folder", runtime_dir);
    }
  } else if (runtime_dir) {
    why = fmt::format("XDG_RUNTIME_DIR ({}) is not an absolute path", runtime_dir);
  }
  fs::path base = temp_dir / fmt::format("{}-{}", identifier, ::geteuid());
  if (make_private_folder(base).ok()) {
    remove_stale_tray_folders(base, identifier);
    if (make_private_folder(base / own).ok()) {
      log_tray_folder()->debug("Tray folder in {}: {}", base.string(), why);
      return base / own;
    }
  }
  // The shared name is taken by someone else: a folder of this run alone.
  std::string unique = (temp_dir / (identifier + "-XXXXXX")).string();
  if (!::mkdtemp(unique.data()))
    return AppError::framework(
        fmt::format("cannot create a tray folder in {}: {}", temp_dir.string(), std::strerror(errno)));
  log_tray_folder()->debug("Tray folder {}: {}", unique, why);
  return fs::path(unique);
}

}  // namespace tessaryn::framework
