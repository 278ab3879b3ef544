#include "app/setup.h"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "app/capture_shortcut.h"
#include "app/framework_handle.h"
#include "app/state/app_state.h"
#include "app/tray.h"
#include "capture/config.h"
#include "capture/manager.h"
#include "ingestion/pipeline/ingest.h"
#include "ingestion/watch/watcher_manager.h"
#include "notifications/identity.h"
#include "runtime/clock.h"
#include "runtime/runtime.h"
#include "util/log.h"

namespace tessaryn {

namespace fs = std::filesystem;

namespace {

const log::Logger log_setup{"tessaryn_lib"};

std::optional<fs::path> identity_icon(framework::App& app) {
  std::error_code ec;
  if (auto res = app.resource_dir()) {
    fs::path p = *res / "icons" / "32x32.png";
    if (fs::exists(p, ec)) return p;
  }
  if (auto exe = app.executable_path()) {
    fs::path p = exe->parent_path().parent_path().parent_path() / "icons" / "32x32.png";
    if (fs::exists(p, ec)) return p;
  }
  return std::nullopt;
}

void register_identity(framework::App& app) {
  auto icon = identity_icon(app);
  if (!icon) return;
  // Paths are POSIX here: no extended-length prefix to drop.
  std::string text = icon->string();
  if (Status st = notifications::register_notification_identity(text); !st.ok())
    log_setup()->warn("AUMID registration failed: {}", st.error().message());
}

}  // namespace

Status setup_app(framework::App& app) {
  // 1. Notification identity.
  register_identity(app);

  // Under automation a test may have the long waits of the retry rules pass
  // faster (TESSARYN_WAIT_SCALE, a factor), before anything uses them.
  if (app.automation()) {
    if (const char* scale = std::getenv("TESSARYN_WAIT_SCALE")) {
      double factor = 0;  // read locale-independently, as every number here
      std::from_chars(scale, scale + std::strlen(scale), factor);
      runtime::set_wait_scale(factor);
    }
  }

  // 2. Shared state: data folder, store, settings, managers, model client.
  auto handle = std::make_shared<FrameworkHandle>(app);
  TRY_ASSIGN(state, AppState::create(*handle));
  // Before anything writes, so the page hears of a store that takes nothing.
  state->report_store_refusals(handle);

  // 3. Folder watcher, when auto-ingest is on and folders are configured.
  if (auto watching = state->start_watcher(handle); !watching.ok()) {
    log_setup()->warn("Failed to start file watcher: {}", watching.error().to_string());
  } else {
    // What changed in the folders while the program was off, and what was
    // still waiting when it ended, is brought in step in the background.
    state->catch_up_watched_folders(handle);
  }

  // 4. Capture scheduler, when screen capture is enabled.
  if (state->settings->read([](const Settings& s) { return s.screen_capture_enabled; })) {
    log_setup()->info("Starting screen capture scheduler");
    state->capture->update_config(capture::capture_config_from_settings(*state->settings));
    capture::CaptureManager::start(state->capture, handle);
  }

  // 5. Capture shortcut from the settings.
  register_capture_shortcut(app, handle, state);

  // 6. Tray.
  TRY_STATUS(build_tray(app));

  // 7. Main-window icon.
  set_main_window_icon(app);

  // 8. Hand the shared state to the framework, from where commands take it.
  app.manage<AppState>(state);
  app.manage<AppHandle>(handle);

  log_setup()->info("Tessaryn initialized successfully");

  // Documents added while no key was known get their vectors once one is.
  state->embed_stored_chunks_with_each_key(handle);
  // What the last run accepted and did not finish, once the store takes writes.
  ingestion::start_resuming_unfinished_documents(state->ingestion, handle);
  return {};
}

}  // namespace tessaryn
