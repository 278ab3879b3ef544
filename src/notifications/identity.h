// The notification identity: a freedesktop desktop entry named after the
// application identifier in $XDG_DATA_HOME/applications, through which the
// notification service shows the program's name and icon.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

namespace tessaryn::notifications {

inline constexpr const char* kAppIdentifier = "com.tessaryn.app";

// $XDG_DATA_HOME/applications/com.tessaryn.app.desktop ($HOME/.local/share when unset).
std::filesystem::path identity_entry_path();

// Writes or refreshes the entry: the display name always, the icon only
// when the file exists (an icon written before is kept otherwise), the
// background colour always. Returns the system error of a failed write.
std::error_code register_notification_identity(const std::string& icon_path);

}  // namespace tessaryn::notifications
