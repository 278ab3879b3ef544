#include "ingestion/media/media_extractor.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "ingestion/media/ffmpeg.h"
#include "util/log.h"

namespace tessaryn::ingestion::detail {

void remove_temp_file(const std::filesystem::path& path, const char* what) noexcept {
  int unlinked = ::unlink(path.c_str());
  int err = errno;
  // The private folder the runner made for the file goes with it (only
  // when empty: rmdir leaves anything else alone).
  try {
    if (path.parent_path().filename().string().starts_with(kPrivateAudioFolderPrefix))
      ::rmdir(path.parent_path().c_str());
  } catch (...) {
  }
  if (unlinked == 0) return;
  try {
    static auto lg = log::get("tessaryn_lib::ingestion::extractor");
    lg->warn("Failed to clean up temp {} file {}: {} (os error {})", what, path.string(), std::strerror(err), err);
  } catch (...) {
    // Logging must not throw out of a destructor.
  }
}

}  // namespace tessaryn::ingestion::detail
