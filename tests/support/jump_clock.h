// Virtual time for retry rules: every wait is recorded and returns at once
// (unless its event is already there), moving the clock to the wait's end.
// A hook runs before each wait, so a test can act at that moment, such as
// bringing a stopped service back.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <vector>

#include "runtime/clock.h"

namespace tessaryn::testing {

class JumpClock final : public runtime::Clock {
 public:
  time_point now() override {
    std::lock_guard lock(mu_);
    return t_;
  }
  void sleep_for(duration d) override {
    std::lock_guard lock(mu_);
    t_ += d;
  }
  bool wait_until(time_point deadline, const std::function<bool(duration)>& woken) override {
    std::function<void(std::size_t)> hook;
    std::size_t n = 0;
    {
      std::lock_guard lock(mu_);
      waits_.push_back(deadline - t_);
      n = waits_.size();
      hook = on_wait_;
    }
    if (hook) hook(n);
    if (woken(duration::zero())) return true;
    std::lock_guard lock(mu_);
    if (deadline > t_) t_ = deadline;
    return false;
  }

  // Called with the number of the wait (1 for the first) before it passes.
  void on_wait(std::function<void(std::size_t)> hook) {
    std::lock_guard lock(mu_);
    on_wait_ = std::move(hook);
  }
  // The waits so far, in whole milliseconds.
  std::vector<long long> waits_ms() const {
    std::lock_guard lock(mu_);
    std::vector<long long> out;
    for (auto d : waits_) out.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
    return out;
  }

 private:
  mutable std::mutex mu_;
  time_point t_ = std::chrono::steady_clock::now();
  std::vector<duration> waits_;
  std::function<void(std::size_t)> on_wait_;
};

}  // namespace tessaryn::testing
