// Token bucket that every content-generation request passes.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "runtime/clock.h"

namespace tessaryn::llm {

class RateLimiter {
 public:
  static constexpr std::uint64_t kCapacity = 60;
  static constexpr double kRefillRate = 1.0;  // tokens per second

  // Starts full.
  explicit RateLimiter(std::shared_ptr<runtime::Clock> clock = nullptr, std::uint64_t capacity = kCapacity,
                       double refill_rate = kRefillRate);
  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  // Blocks until one token has been taken. The lock is held only for the
  // arithmetic, never across the sleep.
  void acquire();

  std::uint64_t available() const { return tokens_.load(); }
  std::uint64_t capacity() const { return capacity_; }

 private:
  std::shared_ptr<runtime::Clock> clock_;
  std::uint64_t capacity_;
  double refill_rate_;
  std::atomic<std::uint64_t> tokens_;
  std::mutex mu_;  // guards last_refill_ and every change of tokens_
  runtime::Clock::time_point last_refill_;
};

}  // namespace tessaryn::llm
