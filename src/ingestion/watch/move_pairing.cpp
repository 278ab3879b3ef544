#include "ingestion/watch/move_pairing.h"

#include <sys/inotify.h>

#include <algorithm>
#include <utility>

namespace tessaryn::ingestion {

namespace {

// An unpaired IN_MOVED_FROM waits this long for its IN_MOVED_TO. The kernel
// queues the two back to back, so only a read that splits them needs it.
constexpr auto kMovePairWait = std::chrono::milliseconds(50);

}  // namespace

void MovePairing::hold(std::uint32_t cookie, int wd, std::string name, bool is_dir, std::filesystem::path path,
                       Clock::time_point now) {
  held_ = HeldMove{cookie, wd, std::move(name), is_dir, std::move(path), now + kMovePairWait};
}

bool MovePairing::pairs(std::uint32_t mask, std::uint32_t cookie) const {
  return held_ && (mask & IN_MOVED_TO) && cookie == held_->cookie;
}

std::optional<HeldMove> MovePairing::take() {
  std::optional<HeldMove> out = std::move(held_);
  held_.reset();
  return out;
}

int MovePairing::poll_timeout_ms(Clock::time_point now) const {
  if (!held_) return -1;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(held_->deadline - now);
  return static_cast<int>(std::max<std::int64_t>(0, left.count()) + 1);
}

}  // namespace tessaryn::ingestion
