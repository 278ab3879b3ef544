// inotify reports a rename as two events, IN_MOVED_FROM and IN_MOVED_TO,
// joined by a cookie. The first half waits here for its second; one that
// stays alone past its deadline left the watched trees.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace tessaryn::ingestion {

struct HeldMove {
  std::uint32_t cookie = 0;
  int wd = -1;       // the folder it left
  std::string name;  // its name there
  bool is_dir = false;
  std::filesystem::path path;
  std::chrono::steady_clock::time_point deadline;
};

class MovePairing {
 public:
  using Clock = std::chrono::steady_clock;

  // Holds a first half until now + the pairing wait.
  void hold(std::uint32_t cookie, int wd, std::string name, bool is_dir, std::filesystem::path path,
            Clock::time_point now);
  bool holding() const { return held_.has_value(); }
  // True when an event of `mask` is the second half of the held move.
  bool pairs(std::uint32_t mask, std::uint32_t cookie) const;
  std::optional<HeldMove> take();
  // How long a poll may wait before the held half is due, in milliseconds;
  // -1 (wait for ever) when nothing is held.
  int poll_timeout_ms(Clock::time_point now) const;
  bool due(Clock::time_point now) const { return held_ && now >= held_->deadline; }

 private:
  std::optional<HeldMove> held_;
};

}  // namespace tessaryn::ingestion
