#include "commands/capture.h"

#include <algorithm>

#include "capture/capturer.h"
#include "util/log.h"
#include "util/path_text.h"

namespace tessaryn::commands {

namespace {

const log::Logger log_capture{"tessaryn_lib::commands::capture"};

void apply_stored_settings(AppState& state) {
  state.capture->update_config(capture::capture_config_from_settings(*state.settings));
}

}  // namespace

Status start_screen_capture(AppState& state, const AppHandlePtr& app) {
  log_capture()->info("Starting screen capture");
  TRY_STATUS(change_state_settings(state, [](Settings& s) { s.screen_capture_enabled = true; }));
  apply_stored_settings(state);
  capture::CaptureManager::start(state.capture, app);
  return ok_status();
}

Status stop_screen_capture(AppState& state) {
  log_capture()->info("Stopping screen capture");
  TRY_STATUS(change_state_settings(state, [](Settings& s) { s.screen_capture_enabled = false; }));
  state.capture->stop_scheduler();
  return ok_status();
}

Result<std::string> capture_now(AppState& state, const AppHandlePtr& app) {
  log_capture()->info("Manual capture triggered");
  apply_stored_settings(state);
  TRY_ASSIGN(result, state.capture->capture_once(app));
  return path_text(result.path);
}

capture::CaptureStatus get_capture_status(const AppState& state) { return state.capture->status(); }

std::vector<capture::WindowInfo> get_running_applications() { return capture::list_running_applications(); }

Status update_capture_settings(AppState& state, const AppHandlePtr& app, CaptureSettingsUpdate update) {
  log_capture()->info("Updating capture settings: enabled={}, interval={}s, mode={}, filter={}", update.enabled,
                      update.interval_secs, update.mode, update.filter_mode);
  const std::uint64_t interval = std::clamp(update.interval_secs, kMinCaptureIntervalSecs, kMaxCaptureIntervalSecs);
  const std::uint32_t retention = std::clamp(update.retention_days, kMinRetentionDays, kMaxRetentionDays);
  const bool was_enabled = state.settings->read([](const Settings& s) { return s.screen_capture_enabled; });
  // A failed save puts the fields back: what the person was told failed
  // must not reach the file with the next save.
  TRY_STATUS(change_state_settings(state, [&](Settings& s) {
    s.screen_capture_enabled = update.enabled;
    s.capture_interval_secs = interval;
    s.capture_mode = update.mode;
    s.capture_app_filter = update.filter_mode;
    s.capture_app_list = update.app_list;
    s.capture_retention_days = retention;
    s.capture_hotkey = update.hotkey;
  }));

  capture::CaptureConfig config;
  config.enabled = update.enabled;
  config.interval_secs = interval;
  config.retention_days = retention;
  config.mode = capture::parse_capture_mode(update.mode);
  config.filter_mode = capture::parse_app_filter_mode(update.filter_mode);
  config.app_list = std::move(update.app_list);
  config.hotkey = std::move(update.hotkey);
  // A running scheduler takes a changed interval from here.
  state.capture->update_config(std::move(config));

  if (update.enabled && !was_enabled) {
    capture::CaptureManager::start(state.capture, app);
  } else if (!update.enabled && was_enabled) {
    state.capture->stop_scheduler();
  }
  return ok_status();
}

void pause_screen_capture(AppState& state) { state.capture->pause(); }
void resume_screen_capture(AppState& state) { state.capture->resume(); }

std::uint64_t cleanup_old_captures(AppState& state) { return capture::delete_old_capture_files(*state.capture); }

namespace {

Reply start_screen_capture_cmd(const Call& c) { return reply(start_screen_capture(*c.state, c.handle)); }
Reply stop_screen_capture_cmd(const Call& c) { return reply(stop_screen_capture(*c.state)); }
Reply capture_now_cmd(const Call& c) { return reply(capture_now(*c.state, c.handle)); }
Reply get_capture_status_cmd(const Call& c) { return nlohmann::ordered_json(get_capture_status(*c.state)); }
Reply get_running_applications_cmd(const Call&) { return nlohmann::ordered_json(get_running_applications()); }

Reply update_capture_settings_cmd(const Call& c) {
  CaptureSettingsUpdate u;
  TRY_ASSIGN(enabled, c.args.boolean("enabled"));
  TRY_ASSIGN(interval, c.args.u64("intervalSecs"));
  TRY_ASSIGN(mode, c.args.text("mode"));
  TRY_ASSIGN(filter, c.args.text("filterMode"));
  TRY_ASSIGN(apps, c.args.texts("appList"));
  TRY_ASSIGN(retention, c.args.u32("retentionDays"));
  TRY_ASSIGN(hotkey, c.args.text("hotkey"));
  u.enabled = enabled;
  u.interval_secs = interval;
  u.mode = std::move(mode);
  u.filter_mode = std::move(filter);
  u.app_list = std::move(apps);
  u.retention_days = retention;
  u.hotkey = std::move(hotkey);
  return reply(update_capture_settings(*c.state, c.handle, std::move(u)));
}

Reply pause_screen_capture_cmd(const Call& c) {
  pause_screen_capture(*c.state);
  return nlohmann::ordered_json(nullptr);
}

Reply resume_screen_capture_cmd(const Call& c) {
  resume_screen_capture(*c.state);
  return nlohmann::ordered_json(nullptr);
}

Reply cleanup_old_captures_cmd(const Call& c) { return nlohmann::ordered_json(cleanup_old_captures(*c.state)); }

const CommandSpec kCaptureCommands[] = {
    {"start_screen_capture", kNeedsState | kNeedsHandle, start_screen_capture_cmd},
    {"stop_screen_capture", kNeedsState, stop_screen_capture_cmd},
    {"capture_now", kNeedsState | kNeedsHandle, capture_now_cmd},
    {"get_capture_status", kNeedsState, get_capture_status_cmd},
    {"get_running_applications", kNeedsNothing, get_running_applications_cmd},
    {"update_capture_settings", kNeedsState | kNeedsHandle, update_capture_settings_cmd},
    {"pause_screen_capture", kNeedsState, pause_screen_capture_cmd},
    {"resume_screen_capture", kNeedsState, resume_screen_capture_cmd},
    {"cleanup_old_captures", kNeedsState, cleanup_old_captures_cmd},
};

}  // namespace

std::span<const CommandSpec> capture_commands() { return kCaptureCommands; }

}  // namespace tessaryn::commands
