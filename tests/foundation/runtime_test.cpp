#include "runtime/runtime.h"

#include <stdexcept>

#include "runtime/interval_gate.h"
#include "support/jump_clock.h"
#include "util/log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

using namespace std::chrono_literals;
using namespace tessaryn::runtime;

TEST(FifoSemaphore, PermitsGoToWaitersInArrivalOrder) {
  FifoSemaphore sem(1);
  auto first = sem.acquire();
  std::mutex mu;
  std::vector<int> order;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      auto p = sem.acquire();
      std::lock_guard lock(mu);
      order.push_back(i);
    });
    // Each thread must be queued before the next starts.
    while (sem.waiting() != static_cast<std::size_t>(i + 1)) std::this_thread::sleep_for(1ms);
  }
  first.release();
  for (auto& t : threads) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(sem.available(), 1u);
}

TEST(FifoSemaphore, PermitReleasedOnEveryPath) {
  FifoSemaphore sem(1);
  {
    auto p = sem.acquire();
    EXPECT_FALSE(sem.try_acquire().has_value());
    FifoSemaphore::Permit moved = std::move(p);
    EXPECT_FALSE(p.held());
    EXPECT_TRUE(moved.held());
  }
  EXPECT_TRUE(sem.try_acquire().has_value());
  try {
    auto p = sem.acquire();
    throw 1;
  } catch (int) {
  }
  EXPECT_EQ(sem.available(), 1u);
}

TEST(FifoSemaphore, StoppedWaiterLeavesTheQueue) {
  FifoSemaphore sem(1);
  auto held = sem.acquire();
  std::stop_source stop;
  std::atomic<bool> got{true};
  std::thread t([&] { got = sem.acquire(stop.get_token()).held(); });
  while (sem.waiting() == 0) std::this_thread::sleep_for(1ms);
  stop.request_stop();
  t.join();
  EXPECT_FALSE(got);
  EXPECT_EQ(sem.waiting(), 0u);
  held.release();
  EXPECT_EQ(sem.available(), 1u);
}

TEST(TaskPool, FiveHundredTasksWaitingOnOnePermitAllFinish) {
  FifoSemaphore sem(1);
  std::atomic<int> done{0};
  std::atomic<int> inside{0};
  std::atomic<int> max_inside{0};
  std::vector<std::future<void>> futures;
  for (int i = 0; i < 500; ++i) {
    futures.push_back(TaskPool::global().submit([&] {
      auto p = sem.acquire();
      int now = ++inside;
      int prev = max_inside.load();
      while (now > prev && !max_inside.compare_exchange_weak(prev, now)) {
      }
      --inside;
      ++done;
    }));
  }
  for (auto& f : futures) ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(done, 500);
  EXPECT_EQ(max_inside, 1);
}

TEST(TaskPool, BlockedTasksDoNotStarveNewOnes) {
  TaskPool pool;
  std::promise<void> gate;
  auto shared = gate.get_future().share();
  for (int i = 0; i < 16; ++i) pool.spawn([shared] { shared.wait(); });
  auto f = pool.submit([] { return 42; });
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(f.get(), 42);
  gate.set_value();
}

TEST(TaskPool, AThrowingTaskIsLoggedAndThePoolGoesOn) {
  tessaryn::log::Capture cap;
  TaskPool pool;
  std::promise<void> thrown;
  pool.spawn([&] {
    thrown.set_value();
    throw std::runtime_error("broken vocabulary");
  });
  thrown.get_future().wait();
  auto after = pool.submit([] { return 7; });
  ASSERT_EQ(after.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(after.get(), 7);
  for (int i = 0; i < 200 && cap.text().find("Task failed: broken vocabulary") == std::string::npos; ++i)
    std::this_thread::sleep_for(5ms);
  EXPECT_NE(cap.text().find("tessaryn_lib::runtime: Task failed: broken vocabulary"), std::string::npos);
}

TEST(Sleep, StopRequestInterruptsSleep) {
  std::stop_source stop;
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    stop.request_stop();
  });
  bool completed = sleep_for(stop.get_token(), 30s);
  t.join();
  EXPECT_FALSE(completed);
  std::stop_source idle;
  EXPECT_TRUE(sleep_for(idle.get_token(), 1ms));
}

TEST(Channel, TrySendFailsWhenFullAndClosesWithLastSender) {
  auto [tx, rx] = channel<int>(2);
  EXPECT_FALSE(tx.try_send(1).has_value());
  EXPECT_FALSE(tx.try_send(2).has_value());
  EXPECT_EQ(tx.try_send(3), SendError::Full);
  {
    auto copy = tx;
    tx = Sender<int>();
    EXPECT_EQ(rx.recv(), 1);
  }
  // Both senders gone: what is queued still arrives, then the end.
  EXPECT_EQ(rx.recv(), 2);
  EXPECT_EQ(rx.recv(), std::nullopt);
}

TEST(Channel, RecvWithTimeoutAndDroppedReceiver) {
  auto [tx, rx] = channel<std::string>(4);
  std::string out;
  EXPECT_EQ(rx.recv_for(10ms, out), RecvStatus::Timeout);
  std::thread t([&tx = tx] {
    std::this_thread::sleep_for(10ms);
    tx.try_send("hello");
  });
  EXPECT_EQ(rx.recv_for(10s, out), RecvStatus::Ok);
  EXPECT_EQ(out, "hello");
  t.join();
  { auto gone = std::move(rx); }
  EXPECT_EQ(tx.try_send("late"), SendError::Closed);
}

TEST(IntervalGate, PassesAtOnceThenOncePerIntervalFromTheLastPass) {
  // (time since the start, whether it passes)
  const std::pair<std::chrono::milliseconds, bool> steps[] = {
      {0ms, true},     {0ms, false},    {1ms, false},    {4999ms, false},  {5000ms, true},  {5001ms, false},
      {9999ms, false}, {10000ms, true}, {60000ms, true}, {64999ms, false}, {65000ms, true},
  };
  auto clock = std::make_shared<tessaryn::testing::JumpClock>();
  const auto start = clock->now();
  IntervalGate gate(5s, clock);
  for (const auto& [at, passes] : steps) {
    clock->sleep_for(start + at - clock->now());
    EXPECT_EQ(gate.pass(), passes) << at.count() << " ms";
  }
}
