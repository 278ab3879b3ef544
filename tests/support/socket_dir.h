// A fresh folder for sockets and for runtime folders (XDG_RUNTIME_DIR) that
// hold them: a socket's path must fit in 108 bytes, so the folder lies in
// /tmp, whatever TMPDIR a run has and however deep its checkout is. Removed
// with everything in it.
#pragma once

#include <string>

#include "support/temp_dir.h"

namespace tessaryn::testing {

class SocketDir : public TempDir {
 public:
  explicit SocketDir(const std::string& prefix = "tessaryn") : TempDir(prefix, "/tmp") {}
};

}  // namespace tessaryn::testing
