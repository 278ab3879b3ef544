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

// End-to-end runs may have the program's long waits pass faster: set once at
// start (before any client is built), it makes default_clock() run `factor`
// times faster and scaled_wait() shorten by as much. 1 otherwise.
void set_wait_scale(double factor);
double wait_scale();
// The steady clock, or one running wait_scale() times faster.
std::shared_ptr<Clock> default_clock();
// `d` as default_clock() counts it, in real time.
std::chrono::milliseconds scaled_wait(std::chrono::milliseconds d);

}  // namespace tessaryn::runtime
