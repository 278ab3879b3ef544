// The screen-capture commands: periodic capture on and off, one capture at
// once, the status, the running applications, the capture settings, pause
// and resume, and the removal of old capture files. They keep the stored
// settings and the capture manager's live configuration in step.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "app/state/app_state.h"
#include "capture/config.h"
#include "capture/filter.h"
#include "capture/manager.h"
#include "commands/command.h"
#include "error/result.h"

namespace tessaryn::commands {

// Bounds of the capture settings the page stores.
inline constexpr std::uint64_t kMinCaptureIntervalSecs = 30;
inline constexpr std::uint64_t kMaxCaptureIntervalSecs = 300;
inline constexpr std::uint32_t kMinRetentionDays = 1;
inline constexpr std::uint32_t kMaxRetentionDays = 90;

struct CaptureSettingsUpdate {
  bool enabled = false;
  std::uint64_t interval_secs = 0;
  std::string mode;
  std::string filter_mode;
  std::vector<std::string> app_list;
  std::uint32_t retention_days = 0;
  std::string hotkey;
};

Status start_screen_capture(AppState& state, const AppHandlePtr& app);
Status stop_screen_capture(AppState& state);
// The saved image's full path.
Result<std::string> capture_now(AppState& state, const AppHandlePtr& app);
capture::CaptureStatus get_capture_status(const AppState& state);
std::vector<capture::WindowInfo> get_running_applications();
// Stores the bounded values, applies them, and starts or stops the
// scheduler only when the stored switch changes.
Status update_capture_settings(AppState& state, const AppHandlePtr& app, CaptureSettingsUpdate update);
void pause_screen_capture(AppState& state);
void resume_screen_capture(AppState& state);
std::uint64_t cleanup_old_captures(AppState& state);

std::span<const CommandSpec> capture_commands();

}  // namespace tessaryn::commands
