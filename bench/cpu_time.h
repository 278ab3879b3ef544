// CPU seconds a benchmark spent, for figures that other load on the machine
// stretches less than it stretches wall time.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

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

// Calls `each(pid folder, stat line, fields after the name)` for every live
// process of a program's group (the program and its web engine's processes).
template <typename F>
void for_each_in_group(pid_t group, F each) {
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream f(e.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(f)), {});
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    std::vector<std::string> fields;
    while (rest >> field) fields.push_back(field);
    // After the name: state(3) ppid(4) pgrp(5) ... utime(14) stime(15).
    if (fields.size() < 13 || std::stol(fields[2]) != group) continue;
    each(e.path(), stat, fields);
  }
}

// CPU seconds used so far by the live processes of a program's group, only
// the web engine's page processes when `web_only`.
inline double group_cpu_seconds(pid_t group, bool web_only = false) {
  double ticks = 0;
  for_each_in_group(group,
                    [&](const std::filesystem::path&, const std::string& stat, const std::vector<std::string>& fields) {
                      if (web_only && stat.compare(stat.find('(') + 1, 15, "WebKitWebProces") != 0) return;
                      ticks += std::stod(fields[11]) + std::stod(fields[12]);
                    });
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Resident bytes of the live processes of a program's group, together.
inline double group_rss_bytes(pid_t group) {
  double pages = 0;
  for_each_in_group(group, [&](const std::filesystem::path& dir, const std::string&, const std::vector<std::string>&) {
    std::ifstream statm(dir / "statm");
    double size = 0, resident = 0;
    if (statm >> size >> resident) pages += resident;
  });
  return pages * static_cast<double>(sysconf(_SC_PAGESIZE));
}

}  // namespace tessaryn::bench
