// The one-time initialisation the framework runs on the main thread once the
// configured windows exist and before any page command is served.
#pragma once

#include "error/result.h"
#include "framework/app.h"

namespace tessaryn {

// A failure of the tray ends start-up; every other failure is a warning.
Status setup_app(framework::App& app);

}  // namespace tessaryn
