// Lets something happen at most once per interval: the first time at once,
// then again only when the interval has passed since the last time it did.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "runtime/clock.h"

namespace tessaryn::runtime {

class IntervalGate {
 public:
  explicit IntervalGate(Clock::duration interval, std::shared_ptr<Clock> clock = Clock::steady());

  // Whether it may happen now; a yes counts as having happened now.
  bool pass();

 private:
  std::mutex mu_;
  const Clock::duration interval_;
  const std::shared_ptr<Clock> clock_;
  std::optional<Clock::time_point> last_;  // guarded by mu_
};

}  // namespace tessaryn::runtime
