// The system-wide capture shortcut: each press takes one screenshot as a
// background task.
#pragma once

#include <memory>

#include "app/state/app_state.h"
#include "framework/app.h"
#include "framework/global_shortcut.h"
#include "host/app_handle.h"

namespace tessaryn {

// Registers the settings' `capture_hotkey`; every failure is a warning.
void register_capture_shortcut(framework::App& app, const AppHandlePtr& handle, const std::shared_ptr<AppState>& state);

// A press starts hotkey_capture_task; a release does nothing.
void on_capture_hotkey(const AppHandlePtr& handle, const std::shared_ptr<AppState>& state,
                       framework::ShortcutState event_state);

// One capture, its outcome logged.
void hotkey_capture_task(AppHandlePtr handle, std::shared_ptr<AppState> state);

}  // namespace tessaryn
