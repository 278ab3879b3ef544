#include "app/capture_shortcut.h"

#include "capture/manager.h"
#include "runtime/runtime.h"
#include "util/log.h"
#include "util/path_text.h"

namespace tessaryn {

namespace {

const log::Logger log_capture_shortcut{"tessaryn_lib"};

}  // namespace

void register_capture_shortcut(framework::App& app, const AppHandlePtr& handle,
                               const std::shared_ptr<AppState>& state) {
  const std::string text = state->settings->read([](const Settings& s) { return s.capture_hotkey; });
  if (!framework::parse_accelerator(text).ok()) {
    log_capture_shortcut()->warn("Invalid hotkey format: {}", text);
    return;
  }
  auto registered = app.global_shortcut().register_shortcut(
      text, [handle, state](const framework::Accelerator&, framework::ShortcutState s) {
        on_capture_hotkey(handle, state, s);
      });
  if (registered.ok()) {
    log_capture_shortcut()->info("Registered global shortcut: {}", text);
  } else {
    log_capture_shortcut()->warn("Failed to register global shortcut '{}': {}", text, registered.error().message());
  }
}

void on_capture_hotkey(const AppHandlePtr& handle, const std::shared_ptr<AppState>& state,
                       framework::ShortcutState event_state) {
  if (event_state == framework::ShortcutState::Released) return;
  log_capture_shortcut()->info("Global hotkey triggered for screen capture");
  runtime::spawn([handle, state] { hotkey_capture_task(handle, state); });
}

void hotkey_capture_task(AppHandlePtr handle, std::shared_ptr<AppState> state) {
  auto result = state->capture->capture_once(handle);
  if (result.ok()) {
    log_capture_shortcut()->info("Hotkey capture successful: {}", quoted_path(result->path));
  } else {
    log_capture_shortcut()->warn("Hotkey capture failed: {}", result.error().to_string());
  }
}

}  // namespace tessaryn
