#pragma once

namespace tessaryn {

// The program: environment file, log, then the desktop application. Returns
// the process exit code.
int run(int argc, char** argv);

}  // namespace tessaryn
