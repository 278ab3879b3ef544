// The capture configuration, its two enumerations and their text forms.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tessaryn {
class SharedSettings;
}  // namespace tessaryn

namespace tessaryn::capture {

enum class CaptureMode { FullScreen, ActiveWindow };
enum class AppFilterMode { None, Whitelist, Blacklist };

// "full_screen", "active_window".
const char* to_string(CaptureMode mode);
// "none", "whitelist", "blacklist".
const char* to_string(AppFilterMode mode);

// Full Unicode lower-casing, nothing trimmed: "fullscreen" and "full_screen"
// give full screen, every other text active window.
CaptureMode parse_capture_mode(std::string_view text);
// "whitelist" and "blacklist" in any letter case; every other text none.
AppFilterMode parse_app_filter_mode(std::string_view text);

struct CaptureConfig {
  bool enabled = false;
  std::uint64_t interval_secs = 60;
  CaptureMode mode = CaptureMode::ActiveWindow;
  AppFilterMode filter_mode = AppFilterMode::None;
  std::vector<std::string> app_list;
  std::uint32_t retention_days = 7;
  std::string hotkey = "Ctrl+Shift+S";

  bool operator==(const CaptureConfig&) const = default;
};

// The capture fields of the settings (the shared state's `settings`),
// numbers copied without bounds.
CaptureConfig capture_config_from_settings(const SharedSettings& settings);

}  // namespace tessaryn::capture
