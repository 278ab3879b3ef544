#include "ingestion/media/media_extractor.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "util/log.h"

namespace tessaryn::ingestion::detail {

void remove_temp_file(const std::filesystem::path& path, const char* what) noexcept {
  if (::unlink(path.c_str()) == 0) return;
  int err = errno;
  try {
    static auto lg = log::get("tessaryn_lib::ingestion::extractor");
    lg->warn("Failed to clean up temp {} file {}: {} (os error {})", what, path.string(), std::strerror(err), err);
  } catch (...) {
    // Logging must not throw out of a destructor.
  }
}

}  // namespace tessaryn::ingestion::detail
