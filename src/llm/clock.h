// Time source and sleeper of the client's waits (rate limiter, retries,
// title pause), replaceable so tests of minute-long schedules run at once.
#pragma once

#include <chrono>
#include <memory>

namespace tessaryn::llm {

class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;
  virtual time_point now() = 0;
  virtual void sleep_for(duration d) = 0;

  // The steady clock and a real sleep.
  static std::shared_ptr<Clock> steady();
};

}  // namespace tessaryn::llm
