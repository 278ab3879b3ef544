#include "notifications/identity.h"

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <vector>

#include "util/file.h"
#include "util/log.h"

namespace tessaryn::notifications {

namespace fs = std::filesystem;

namespace {

const log::Logger log_identity{"tessaryn_lib::notifications::aumid"};

// Exec= quoting of the desktop entry format.
std::string quote_exec(const std::string& path) {
  std::string out = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Values may not hold line breaks.
std::string one_line(const std::string& v) {
  std::string out;
  for (char c : v) out += (c == '\n' || c == '\r') ? ' ' : c;
  return out;
}

struct Entry {
  std::vector<std::string> lines;
  std::size_t group_begin = std::string::npos;  // index of "[Desktop Entry]"
  std::size_t group_end = 0;                    // one past its last line

  void locate() {
    group_begin = std::string::npos;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (lines[i] == "[Desktop Entry]") {
        group_begin = i;
        group_end = i + 1;
        while (group_end < lines.size() && !(lines[group_end].size() > 0 && lines[group_end][0] == '[')) ++group_end;
        return;
      }
    }
  }
  bool has(const std::string& key) const {
    for (std::size_t i = group_begin + 1; i < group_end; ++i)
      if (lines[i].rfind(key + "=", 0) == 0) return true;
    return false;
  }
  void set(const std::string& key, const std::string& value) {
    std::string line = key + "=" + one_line(value);
    for (std::size_t i = group_begin + 1; i < group_end; ++i) {
      if (lines[i].rfind(key + "=", 0) == 0) {
        lines[i] = line;
        return;
      }
    }
    // After the group's last non-empty line.
    std::size_t at = group_end;
    while (at > group_begin + 1 && lines[at - 1].empty()) --at;
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), line);
    ++group_end;
  }
};

}  // namespace

fs::path identity_entry_path() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  fs::path base;
  if (xdg && *xdg && fs::path(xdg).is_absolute()) {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    base = fs::path(home ? home : "/") / ".local" / "share";
  }
  return base / "applications" / (std::string(kAppIdentifier) + ".desktop");
}

Status register_notification_identity(const std::string& icon_path) {
  fs::path path = identity_entry_path();
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return AppError::io_errno(path.parent_path().string(), ec.value());

  // Only a regular file is read, and without blocking: a FIFO at the name
  // would hold the start before any window.
  Entry e;
  auto file = RegularFile::open(path);
  const bool existed = !file.missing();
  if (existed) {
    if (!file.ok()) return file.open_error(path);
    std::string text;
    if (!file.read_all(text)) return AppError::io_errno(path.string(), errno);
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) e.lines.push_back(line);
  }
  e.locate();
  if (e.group_begin == std::string::npos) {
    e.lines.insert(e.lines.begin(), "[Desktop Entry]");
    e.locate();
  }
  // What a desktop entry needs to be valid, written only when missing.
  if (!e.has("Type")) e.set("Type", "Application");
  e.set("Name", "Tessaryn");
  if (!e.has("Exec")) {
    std::error_code xec;
    fs::path exe = fs::read_symlink("/proc/self/exe", xec);
    e.set("Exec", xec ? std::string("tessaryn") : quote_exec(exe.string()));
  }
  if (!e.has("NoDisplay")) e.set("NoDisplay", "true");
  if (!e.has("X-GNOME-UsesNotifications")) e.set("X-GNOME-UsesNotifications", "true");

  std::error_code iec;
  if (fs::exists(icon_path, iec)) {
    e.set("Icon", icon_path);
    log_identity()->debug("AUMID icon set to: {}", icon_path);
  } else {
    log_identity()->warn("Icon file not found at: {}", icon_path);
  }
  e.set("X-Tessaryn-IconBackgroundColor", "FF1e293b");

  std::string text;
  for (const auto& l : e.lines) text += l + '\n';
  TRY_STATUS(write_file_atomically(path, text, 0644));
  log_identity()->info("{} AUMID registry entry: {}", existed ? "Updated" : "Created", path.string());
  return ok_status();
}

}  // namespace tessaryn::notifications
