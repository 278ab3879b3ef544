// The notification identity: a freedesktop desktop entry named after the
// application identifier in $XDG_DATA_HOME/applications, through which the
// notification service shows the program's name and icon.
#pragma once

#include <filesystem>
#include <string>

#include "error/result.h"

namespace tessaryn::notifications {

inline constexpr const char* kAppIdentifier = "com.tessaryn.app";

// $XDG_DATA_HOME/applications/com.tessaryn.app.desktop ($HOME/.local/share when unset).
std::filesystem::path identity_entry_path();

// Writes or refreshes the entry: the display name always, the icon only
// when the file exists (an icon written before is kept otherwise), the
// background colour always. Only a regular file at the name is read, without
// blocking; the entry is written through a temporary file of its own and
// renamed. An Io error names the file that could not be read or written.
Status register_notification_identity(const std::string& icon_path);

}  // namespace tessaryn::notifications
