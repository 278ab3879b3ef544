#include "capture/filter.h"

#include <algorithm>
#include <map>

#include "platform/screen.h"
#include "util/log.h"
#include "util/text.h"

namespace tessaryn::capture {

namespace {
const log::Logger filter_log{"tessaryn_lib::capture::filter"};
}  // namespace

bool CaptureFilter::should_capture(std::string_view process_name, std::string_view window_title) const {
  std::string title = unicode_lower(window_title);
  for (std::string_view keyword : kPrivacyKeywords) {
    if (title.find(keyword) != std::string::npos) {
      filter_log()->debug("Skipping capture: window title matches privacy blacklist: {}", window_title);
      return false;
    }
  }
  switch (filter_mode) {
    case AppFilterMode::Whitelist:
      return app_list_matches(app_list, process_name);
    case AppFilterMode::Blacklist:
      return !app_list_matches(app_list, process_name);
    case AppFilterMode::None:
      break;
  }
  return true;
}

bool app_list_matches(const std::vector<std::string>& app_list, std::string_view process_name) {
  std::string name = unicode_lower(process_name);
  return std::any_of(app_list.begin(), app_list.end(),
                     [&](const std::string& entry) { return name.find(unicode_lower(entry)) != std::string::npos; });
}

void to_json(nlohmann::ordered_json& j, const WindowInfo& w) {
  j = nlohmann::ordered_json::object();
  j["process_name"] = w.process_name;
  j["window_title"] = w.window_title;
  j["is_foreground"] = w.is_foreground;
}

std::optional<std::string> get_process_name(std::uint32_t pid) { return platform::process_name(pid); }

std::optional<WindowInfo> get_foreground_window_info(platform::Screen& screen) {
  auto active = screen.active_window();
  if (!active) return std::nullopt;
  auto entry = screen.window(*active);
  if (!entry) return std::nullopt;
  WindowInfo info;
  info.window_title = entry->title;
  if (entry->pid) info.process_name = get_process_name(*entry->pid).value_or("");
  info.is_foreground = true;
  return info;
}

std::optional<WindowInfo> get_foreground_window_info() {
  auto screen = platform::Screen::open();
  if (!screen.ok()) return std::nullopt;
  return get_foreground_window_info(*screen.value());
}

std::vector<WindowInfo> list_running_applications(platform::Screen& screen) {
  auto active = screen.active_window();
  auto windows = screen.list_windows();
  std::map<std::string, WindowInfo> by_name;
  std::optional<std::string> foreground_name;
  if (windows.ok()) {
    for (const auto& w : windows.value()) {
      std::optional<std::string> name = w.pid ? get_process_name(*w.pid) : std::nullopt;
      if (active && w.id == *active) foreground_name = name;
      if (w.title.empty() || !name) continue;
      // The first window met for a process is the one kept.
      by_name.try_emplace(*name, WindowInfo{*name, w.title, false});
    }
  }
  if (active && !foreground_name) {
    if (auto entry = screen.window(*active); entry && entry->pid) foreground_name = get_process_name(*entry->pid);
  }
  if (foreground_name) {
    if (auto it = by_name.find(*foreground_name); it != by_name.end()) it->second.is_foreground = true;
  }
  std::vector<WindowInfo> out;
  out.reserve(by_name.size());
  for (auto& [name, info] : by_name) out.push_back(std::move(info));
  // The map keeps byte order; the foreground entry moves to the front.
  std::stable_partition(out.begin(), out.end(), [](const WindowInfo& w) { return w.is_foreground; });
  return out;
}

std::vector<WindowInfo> list_running_applications() {
  auto screen = platform::Screen::open();
  if (!screen.ok()) return {};
  return list_running_applications(*screen.value());
}

}  // namespace tessaryn::capture
