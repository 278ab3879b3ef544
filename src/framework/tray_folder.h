// The folder the tray's icon file is written to (AppIndicator takes icons
// as files): "<identifier>-<pid>" in $XDG_RUNTIME_DIR, or, when that is
// unset or unusable, in a private folder "<identifier>-<uid>" (mode 0700)
// of the temporary folder. Folders left by processes that no longer run are
// removed when a new one is made; the process removes its own at exit.
#pragma once

#include <filesystem>
#include <string>

#include "error/result.h"

namespace tessaryn::framework {

// `runtime_dir` is the value of XDG_RUNTIME_DIR (nullptr when unset);
// `temp_dir` the temporary folder.
Result<std::filesystem::path> create_tray_folder(const std::string& identifier, const char* runtime_dir,
                                                 const std::filesystem::path& temp_dir);

// Removes "<identifier>-<pid>" folders of `base` whose process is gone.
void remove_stale_tray_folders(const std::filesystem::path& base, const std::string& identifier);

}  // namespace tessaryn::framework
