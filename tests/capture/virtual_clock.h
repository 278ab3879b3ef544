// Virtual time for the capture scheduler: the loop's deadlines are seen by
// the test, which moves the clock on when the loop is waiting.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>

#include "runtime/clock.h"

namespace tessaryn::testing {

class VirtualClock final : public runtime::Clock {
 public:
  VirtualClock() : now_(std::chrono::steady_clock::time_point{} + std::chrono::hours(24 * 365)) {}

  time_point now() override {
    std::lock_guard lock(mu_);
    return now_;
  }

  // Time moves only when the test moves it.
  void sleep_for(duration d) override { advance(d); }

  bool wait_until(time_point deadline, const std::function<bool(duration)>& woken) override {
    {
      std::lock_guard lock(mu_);
      ++waiting_[deadline];
    }
    cv_.notify_all();
    const bool came = Clock::wait_until(deadline, woken);
    {
      std::lock_guard lock(mu_);
      if (--waiting_[deadline] == 0) waiting_.erase(deadline);
    }
    cv_.notify_all();
    return came;
  }

  void set(time_point t) {
    std::lock_guard lock(mu_);
    now_ = t;
  }
  void advance(std::chrono::steady_clock::duration d) {
    std::lock_guard lock(mu_);
    now_ += d;
  }

  // True once a loop waits for exactly `deadline`.
  bool wait_for_deadline(time_point deadline, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return waiting_.count(deadline) > 0; });
  }
  // True once no loop waits at all.
  bool wait_for_no_waiter(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return waiting_.empty(); });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  time_point now_;
  std::map<time_point, int> waiting_;
};

}  // namespace tessaryn::testing
