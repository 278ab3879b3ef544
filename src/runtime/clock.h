// Time source and waits of the schedules that run for seconds or minutes
// (the model client's rate limiter, retries and title pause, the capture
// timer), replaceable so tests drive them in virtual time.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace tessaryn::runtime {

class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;
  virtual time_point now() = 0;
  virtual void sleep_for(duration d) = 0;
  // Waits until `deadline` unless the awaited event comes first. `woken(d)`
  // waits up to d for the event itself and tells whether it came; an event
  // that is already there wins over a deadline that has passed. True when
  // woken, false once the deadline has come. The default asks every
  // millisecond, which suits clocks that tests move on by hand.
  virtual bool wait_until(time_point deadline, const std::function<bool(duration)>& woken);

  // The steady clock with real sleeps and waits.
  static std::shared_ptr<Clock> steady();
};

}  // namespace tessaryn::runtime
