#include "runtime/clock.h"

#include <atomic>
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

// Time as the steady clock's, `factor` times faster from its start.
class ScaledClock final : public Clock {
 public:
  explicit ScaledClock(double factor) : factor_(factor), origin_(std::chrono::steady_clock::now()) {}
  time_point now() override {
    const auto real = std::chrono::steady_clock::now() - origin_;
    return origin_ + std::chrono::duration_cast<duration>(real * factor_);
  }
  void sleep_for(duration d) override { std::this_thread::sleep_for(real(d)); }
  bool wait_until(time_point deadline, const std::function<bool(duration)>& woken) override {
    const duration left = deadline - now();
    return woken(left > duration::zero() ? real(left) : duration::zero());
  }

 private:
  duration real(duration d) const { return std::chrono::duration_cast<duration>(d / factor_); }
  double factor_;
  time_point origin_;
};

std::atomic<double> g_wait_scale{1.0};

}  // namespace

void set_wait_scale(double factor) { g_wait_scale = factor > 0 ? factor : 1.0; }

double wait_scale() { return g_wait_scale; }

std::shared_ptr<Clock> default_clock() {
  const double factor = wait_scale();
  if (factor == 1.0) return Clock::steady();
  return std::make_shared<ScaledClock>(factor);
}

std::chrono::milliseconds scaled_wait(std::chrono::milliseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d / wait_scale());
}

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
