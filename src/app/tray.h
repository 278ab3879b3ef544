// The tray icon with its menu, and the main window's high-resolution icon.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "error/result.h"
#include "framework/app.h"

namespace tessaryn {

// "Show Tessaryn" and "Exit" under the default window icon, tooltip "Tessaryn".
Status build_tray(framework::App& app);

// "show": the main window visible and focused (failures ignored); "quit":
// the event loop ends with exit code 0; anything else: nothing.
void on_tray_menu_event(framework::App& app, const std::string& id);

// Replaces the main window's icon by icons/icon.png when one is found.
void set_main_window_icon(framework::App& app);

std::filesystem::path main_icon_path(const std::filesystem::path& folder);
std::optional<std::filesystem::path> existing_path(const std::optional<std::filesystem::path>& path);
// The first candidate when present, else the source tree's icons/icon.png
// three levels above the executable, when it exists.
std::optional<std::filesystem::path> dev_main_icon_path(const std::optional<std::filesystem::path>& first,
                                                        const std::optional<std::filesystem::path>& executable);

}  // namespace tessaryn
