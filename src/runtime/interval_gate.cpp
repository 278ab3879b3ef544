#include "runtime/interval_gate.h"

namespace tessaryn::runtime {

IntervalGate::IntervalGate(Clock::duration interval, std::shared_ptr<Clock> clock)
    : interval_(interval), clock_(clock ? std::move(clock) : Clock::steady()) {}

bool IntervalGate::pass() {
  std::lock_guard lock(mu_);
  const Clock::time_point now = clock_->now();
  if (last_ && now - *last_ < interval_) return false;
  last_ = now;
  return true;
}

}  // namespace tessaryn::runtime
