#include "app/run.h"

#include <cstdio>

#include "app/env_file.h"
#include "util/log.h"

namespace tessaryn {

int run(int /*argc*/, char** /*argv*/) {
  load_env_file();
  if (auto st = log::install_from_env(); !st.ok()) {
    std::fprintf(stderr, "Failed to install logging: %s\n", st.error().to_string().c_str());
    return 1;
  }
  log::get("tessaryn_lib")->info("Starting Tessaryn");
  return 0;
}

}  // namespace tessaryn
