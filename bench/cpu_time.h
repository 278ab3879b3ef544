// CPU seconds a benchmark spent, for figures that other load on the machine
// stretches less than it stretches wall time.
#pragma once

#include <sys/resource.h>

namespace tessaryn::bench {

// This process and the commands it waited for.
inline double process_cpu_seconds() {
  double total = 0;
  for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    rusage u{};
    getrusage(who, &u);
    total += static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
             static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  }
  return total;
}

}  // namespace tessaryn::bench
