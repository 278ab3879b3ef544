// Opening a local file with the desktop's default application for its type,
// the stand-in for the shell's "open" verb. The file is handed to that
// application as a file:// URI; nothing is run through a shell and the file
// itself is never executed.
#pragma once

#include <string>

#include "error/result.h"

namespace tessaryn::platform {

// `path` must be absolute. Returns once the application has been started;
// AppError::Io with the desktop's message when the path has no URI form or
// no application takes it.
Status open_with_default_app(const std::string& path);

}  // namespace tessaryn::platform
