// CPU seconds a benchmark spent, for figures that other load on the machine
// stretches less than it stretches wall time.
#pragma once

#include <sys/resource.h>

namespace tessaryn::bench {

// User and system seconds of `who` (RUSAGE_SELF, or RUSAGE_CHILDREN: the
// child processes waited for).
inline double cpu_seconds(int who) {
  rusage u{};
  getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// This process and the commands it waited for.
inline double process_cpu_seconds() { return cpu_seconds(RUSAGE_SELF) + cpu_seconds(RUSAGE_CHILDREN); }

}  // namespace tessaryn::bench
