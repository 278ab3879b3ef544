#include "capture/config.h"

#include "settings/settings.h"
#include "util/text.h"

namespace tessaryn::capture {

const char* to_string(CaptureMode mode) { return mode == CaptureMode::FullScreen ? "full_screen" : "active_window"; }

const char* to_string(AppFilterMode mode) {
  switch (mode) {
    case AppFilterMode::Whitelist:
      return "whitelist";
    case AppFilterMode::Blacklist:
      return "blacklist";
    case AppFilterMode::None:
      break;
  }
  return "none";
}

CaptureMode parse_capture_mode(std::string_view text) {
  std::string lower = unicode_lower(text);
  return lower == "fullscreen" || lower == "full_screen" ? CaptureMode::FullScreen : CaptureMode::ActiveWindow;
}

AppFilterMode parse_app_filter_mode(std::string_view text) {
  std::string lower = unicode_lower(text);
  if (lower == "whitelist") return AppFilterMode::Whitelist;
  if (lower == "blacklist") return AppFilterMode::Blacklist;
  return AppFilterMode::None;
}

CaptureConfig capture_config_from_settings(const SharedSettings& settings) {
  return settings.read([](const Settings& s) {
    CaptureConfig c;
    c.enabled = s.screen_capture_enabled;
    c.interval_secs = s.capture_interval_secs;
    c.retention_days = s.capture_retention_days;
    c.mode = parse_capture_mode(s.capture_mode);
    c.filter_mode = parse_app_filter_mode(s.capture_app_filter);
    c.app_list = s.capture_app_list;
    c.hotkey = s.capture_hotkey;
    return c;
  });
}

}  // namespace tessaryn::capture
