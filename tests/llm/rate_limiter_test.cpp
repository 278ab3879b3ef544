#include "llm/rate_limiter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

#include "llm/helpers.h"

namespace tessaryn::llm {
namespace {

using namespace std::chrono_literals;
using test::ManualClock;

TEST(RateLimiter, SixtyAtOnceThenOnePerSecond) {
  auto clock = std::make_shared<ManualClock>();
  RateLimiter lim(clock);
  for (int i = 0; i < 60; ++i) lim.acquire();
  EXPECT_TRUE(clock->sleeps().empty());
  EXPECT_EQ(lim.available(), 0u);
  lim.acquire();
  EXPECT_EQ(test::sleep_seconds(*clock), (std::vector<long long>{1000}));
  for (int i = 0; i < 5; ++i) lim.acquire();
  EXPECT_EQ(clock->sleeps().size(), 6u);
}

// Passes under a second apart must still add up to one token per second.
class PokingClock final : public runtime::Clock {
 public:
  time_point now() override { return t_; }
  void sleep_for(duration) override { t_ += 400ms; }
  void advance(duration d) { t_ += d; }

 private:
  time_point t_ = std::chrono::steady_clock::now();
};

TEST(RateLimiter, FractionsCarryOver) {
  auto clock = std::make_shared<PokingClock>();
  RateLimiter lim(clock, 1, 1.0);
  lim.acquire();
  auto start = clock->now();
  for (int i = 0; i < 10; ++i) lim.acquire();
  auto elapsed = clock->now() - start;
  EXPECT_GE(elapsed, 10s);
  EXPECT_LE(elapsed, 11s);
}

TEST(RateLimiter, FullBucketEarnsNothingMore) {
  auto clock = std::make_shared<ManualClock>();
  RateLimiter lim(clock, 2, 1.0);
  clock->sleep_for(3600s);
  for (int i = 0; i < 3; ++i) lim.acquire();
  EXPECT_EQ(clock->sleeps().size(), 2u);  // the hour, then one wait for the third
}

// Served however slowly the machine runs (a caller left waiting hangs the
// test), and never faster than the rate.
TEST(RateLimiter, WaitingCallersAreAllServed) {
  const auto made = std::chrono::steady_clock::now();
  RateLimiter lim(nullptr, 1, 20.0);  // real clock, one token per 50 ms
  lim.acquire();
  std::mutex mu;
  std::vector<std::chrono::steady_clock::time_point> served;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        lim.acquire();
        std::lock_guard lock(mu);
        served.push_back(std::chrono::steady_clock::now());
      }
    });
  for (auto& th : threads) th.join();
  ASSERT_EQ(served.size(), 20u);
  std::sort(served.begin(), served.end());
  // The k-th token of the empty bucket is earned k * 50 ms after it was made.
  for (std::size_t k = 1; k <= served.size(); ++k) EXPECT_GE(served[k - 1] - made, k * 50ms) << "token " << k;
}

}  // namespace
}  // namespace tessaryn::llm
