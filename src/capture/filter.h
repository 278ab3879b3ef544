// Which windows may be captured: privacy keywords in the title, always on,
// then the user's application list. And the window queries the decision
// rests on: the window in front and the running applications.
#pragma once

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/config.h"

namespace tessaryn::platform {
class Screen;
}

namespace tessaryn::capture {

// Checked in this order as substrings of the lower-cased title.
inline constexpr std::array<std::string_view, 17> kPrivacyKeywords = {
    "password", "private", "incognito",     "bank", "1password", "lastpass", "bitwarden", "keychain", "credential",
    "secret",   "vault",   "authenticator", "otp",  "2fa",       "login",    "sign in",   "signin"};

struct CaptureFilter {
  std::vector<std::string> app_list;
  AppFilterMode filter_mode = AppFilterMode::None;

  // True when the window may be captured.
  bool should_capture(std::string_view process_name, std::string_view window_title) const;
};

// True when some entry, lower-cased, is a substring of the lower-cased name
// (an empty entry matches every name).
bool app_list_matches(const std::vector<std::string>& app_list, std::string_view process_name);

struct WindowInfo {
  std::string process_name;  // executable's file name; empty when unreadable
  std::string window_title;
  bool is_foreground = false;

  bool operator==(const WindowInfo&) const = default;
};

// {"process_name", "window_title", "is_foreground"} in that order.
void to_json(nlohmann::ordered_json& j, const WindowInfo& w);

// Executable's file name of a process; nothing when it cannot be read.
std::optional<std::string> get_process_name(std::uint32_t pid);

// The active window; nothing when there is none or no display.
std::optional<WindowInfo> get_foreground_window_info();
std::optional<WindowInfo> get_foreground_window_info(platform::Screen& screen);

// One entry per process owning a managed window with a title (its topmost
// such window), the active window's process first, then by name (bytes).
std::vector<WindowInfo> list_running_applications();
std::vector<WindowInfo> list_running_applications(platform::Screen& screen);

}  // namespace tessaryn::capture
