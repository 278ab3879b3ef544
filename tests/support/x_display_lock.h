// Xvfb -displayfd picks a free display by trying to open its sockets: two
// servers started at once can both try one number, and the loser takes the
// winner's socket file with it. Starts take turns, machine-wide: the lock is
// in /tmp, beside the sockets, whatever TMPDIR a test run has.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace tessaryn::testing {

// Held from starting Xvfb until it has said its display number.
class XDisplayStartLock {
 public:
  XDisplayStartLock() : fd_(::open("/tmp/.tessaryn-xvfb-start.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666)) {
    if (fd_ >= 0)
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
  }
  ~XDisplayStartLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  XDisplayStartLock(const XDisplayStartLock&) = delete;
  XDisplayStartLock& operator=(const XDisplayStartLock&) = delete;

 private:
  int fd_;
};

}  // namespace tessaryn::testing
