#include "runtime/clock.h"

#include <thread>

namespace tessaryn::runtime {

namespace {

class SteadyClock final : public Clock {
 public:
  time_point now() override { return std::chrono::steady_clock::now(); }
  void sleep_for(duration d) override { std::this_thread::sleep_for(d); }
  bool wait_until(time_point deadline, const std::function<bool(duration)>& woken) override {
    const duration left = deadline - now();
    return woken(left > duration::zero() ? left : duration::zero());
  }
};

}  // namespace

bool Clock::wait_until(time_point deadline, const std::function<bool(duration)>& woken) {
  for (;;) {
    if (woken(std::chrono::milliseconds(1))) return true;
    if (now() >= deadline) return false;
  }
}

std::shared_ptr<Clock> Clock::steady() {
  static auto clock = std::make_shared<SteadyClock>();
  return clock;
}

}  // namespace tessaryn::runtime
