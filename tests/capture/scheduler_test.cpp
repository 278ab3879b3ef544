// The capture scheduler on virtual time: when captures come, missed ticks,
// pause, interval changes, stop and a start right after a stop.
#include <gtest/gtest.h>

#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include "capture/scheduler.h"
#include "capture/virtual_clock.h"
#include "util/log.h"

namespace tessaryn::capture {
namespace {

using namespace std::chrono_literals;
using testing::VirtualClock;
using time_point = runtime::Clock::time_point;

// The capture the loop calls: records the virtual time of each call, can
// take virtual time, can be held until released, can fail or throw. Its
// state is shared with the loop, which may still be finishing a call when
// the test ends.
class FakeCapture {
 public:
  explicit FakeCapture(std::shared_ptr<VirtualClock> clock) : s_(std::make_shared<State>(std::move(clock))) {}

  CaptureScheduler::CaptureFn fn() {
    return [s = s_]() -> Result<CaptureResult> {
      std::unique_lock lock(s->mu);
      s->calls.push_back(s->clock->now());
      s->cv.notify_all();
      s->cv.wait(lock, [&] { return !s->hold; });
      auto took = s->takes;
      s->takes = 0s;
      bool throws = s->throws;
      bool fails = s->fails;
      lock.unlock();
      s->clock->advance(took);
      if (throws) throw std::runtime_error("grab exploded");
      if (fails) return AppError::capture("Window 'Bank' matches filter rules, skipping capture");
      CaptureResult r;
      r.path = "/captures/capture_x.png";
      return r;
    };
  }
  void hold() {
    std::lock_guard lock(s_->mu);
    s_->hold = true;
  }
  void release_all() {
    std::lock_guard lock(s_->mu);
    s_->hold = false;
    s_->cv.notify_all();
  }
  void next_takes(std::chrono::seconds d) {
    std::lock_guard lock(s_->mu);
    s_->takes = d;
  }
  void fail(bool f) {
    std::lock_guard lock(s_->mu);
    s_->fails = f;
  }
  void throw_next(bool t) {
    std::lock_guard lock(s_->mu);
    s_->throws = t;
  }
  bool wait_calls(std::size_t n) {
    std::unique_lock lock(s_->mu);
    return s_->cv.wait_for(lock, 20s, [&] { return s_->calls.size() >= n; });
  }
  std::vector<time_point> calls() {
    std::lock_guard lock(s_->mu);
    return s_->calls;
  }

 private:
  struct State {
    explicit State(std::shared_ptr<VirtualClock> c) : clock(std::move(c)) {}
    std::shared_ptr<VirtualClock> clock;
    std::mutex mu;
    std::condition_variable cv;
    std::vector<time_point> calls;
    bool hold = false;
    std::chrono::seconds takes{0};
    bool fails = false;
    bool throws = false;
  };
  std::shared_ptr<State> s_;
};

bool wait_for_line(const log::Capture& cap, const std::string& text) {
  for (int i = 0; i < 2000; ++i) {
    if (cap.text().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

class SchedulerTest : public ::testing::Test {
 protected:
  void SetUp() override { log::set_filter(log::Filter::default_filter()); }
  void TearDown() override {
    sched.stop();
    // The loop ends on the Stop message without waiting for a deadline.
    clock->wait_for_no_waiter();
  }

  std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
  FakeCapture capture{clock};
  CaptureScheduler sched{clock};
  time_point t0 = clock->now();
};

TEST_F(SchedulerTest, FirstCaptureOnePeriodAfterStartThenEveryPeriod) {
  log::Capture cap;
  sched.start(capture.fn(), 60);
  EXPECT_NE(cap.text().find("INFO tessaryn_lib::capture::scheduler: Capture scheduler started with 60s interval"),
            std::string::npos)
      << cap.text();
  EXPECT_TRUE(sched.running());
  for (int k = 1; k <= 3; ++k) {
    ASSERT_TRUE(clock->wait_for_deadline(t0 + k * 60s)) << k;
    EXPECT_EQ(capture.calls().size(), static_cast<std::size_t>(k - 1));
    clock->set(t0 + k * 60s);
    ASSERT_TRUE(capture.wait_calls(k));
    EXPECT_EQ(capture.calls().back(), t0 + k * 60s);
  }
  ASSERT_TRUE(clock->wait_for_deadline(t0 + 240s));
  EXPECT_NE(cap.text().find("DEBUG tessaryn_lib::capture::scheduler: Scheduled capture completed: "
                            "\"/captures/capture_x.png\""),
            std::string::npos)
      << cap.text();
}

TEST_F(SchedulerTest, ALongCaptureIsFollowedAtOnceAndMissedTicksAreDropped) {
  sched.start(capture.fn(), 60);
  ASSERT_TRUE(clock->wait_for_deadline(t0 + 60s));
  capture.next_takes(130s);  // from 60 s to 190 s
  clock->set(t0 + 60s);
  ASSERT_TRUE(capture.wait_calls(2));
  EXPECT_EQ(capture.calls()[1], t0 + 190s);
  ASSERT_TRUE(clock->wait_for_deadline(t0 + 240s));
  clock->set(t0 + 240s);
  ASSERT_TRUE(capture.wait_calls(3));
  ASSERT_TRUE(clock->wait_for_deadline(t0 + 300s));
  EXPECT_EQ(capture.calls().size(), 3u);
}

TEST(IntervalTimerTest, DeadlinesKeepTheRhythmAndSkipWhatWasMissed) {
  using std::chrono::milliseconds;
  struct Case {
    std::vector<milliseconds> taken_at;   // when each tick is taken, from the start
    std::vector<milliseconds> deadlines;  // the deadline after each
  };
  const std::vector<Case> cases = {
      {{0ms, 60'000ms, 120'000ms}, {60'000ms, 120'000ms, 180'000ms}},
      // 5 ms late still counts as on time; 6 ms late skips to the next multiple.
      {{0ms, 60'005ms}, {60'000ms, 120'000ms}},
      {{0ms, 60'006ms}, {60'000ms, 120'000ms}},
      {{0ms, 60'000ms, 190'000ms, 240'000ms}, {60'000ms, 120'000ms, 240'000ms, 300'000ms}},
      // Exactly on a later multiple: the next one after it.
      {{0ms, 180'000ms}, {60'000ms, 240'000ms}},
  };
  for (const auto& c : cases) {
    time_point start{std::chrono::hours(5)};
    IntervalTimer timer(start, 60s);
    EXPECT_EQ(timer.deadline(), start);
    for (std::size_t i = 0; i < c.taken_at.size(); ++i) {
      timer.tick(start + c.taken_at[i]);
      EXPECT_EQ(timer.deadline() - start, c.deadlines[i]) << "tick " << i << " at " << c.taken_at[i].count();
    }
  }
}

TEST_F(SchedulerTest, PausedTicksTakeNoCaptureAndResumeWaitsForTheNextTick) {
  sched.start(capture.fn(), 60);
  sched.set_paused(true);
  EXPECT_TRUE(sched.running());
  EXPECT_TRUE(sched.paused());
  ASSERT_TRUE(clock->wait_for_deadline(t0 + 60s));
  clock->set(t0 + 60s);
  ASSERT_TRUE(clock->wait_for_deadline(t0 + 120s));
  EXPECT_TRUE(capture.calls().empty());
  clock->set(t0 + 90s);
  sched.set_paused(false);
  // Nothing at once: the rhythm goes on.
  ASSERT_TRUE(clock->wait_for_deadline(t0 + 120s));
  EXPECT_TRUE(capture.calls().empty());
  clock->set(t0 + 120s);
  ASSERT_TRUE(capture.wait_calls(1));
  EXPECT_EQ(capture.calls()[0], t0 + 120s);
}

TEST_F(SchedulerTest, StartClearsAnEarlierPause) {
  sched.set_paused(true);
  EXPECT_TRUE(sched.paused());
  sched.start(capture.fn(), 60);
  EXPECT_FALSE(sched.paused());
}

TEST_F(SchedulerTest, ANewIntervalRestartsTheTimerFromTheChange) {
  log::Capture cap;
  sched.start(capture.fn(), 60);
  ASSERT_TRUE(clock->wait_for_deadline(t0 + 60s));
  clock->set(t0 + 10s);
  sched.update_interval(120);
  ASSERT_TRUE(clock->wait_for_deadline(t0 + 130s));
  EXPECT_NE(cap.text().find("INFO tessaryn_lib::capture::scheduler: Updating capture interval to 120s"),
            std::string::npos)
      << cap.text();
  clock->set(t0 + 130s);
  ASSERT_TRUE(capture.wait_calls(1));
  EXPECT_EQ(capture.calls()[0], t0 + 130s);
  ASSERT_TRUE(clock->wait_for_deadline(t0 + 250s));
}

TEST_F(SchedulerTest, PeriodsOutsideOneSecondToTwoToThe31AreClampedWithAWarning) {
  struct Case {
    std::uint64_t asked;
    std::uint64_t used;
    bool warned;
  };
  const std::vector<Case> cases = {{0, 1, true},
                                   {1, 1, false},
                                   {std::uint64_t{1} << 31, std::uint64_t{1} << 31, false},
                                   {(std::uint64_t{1} << 31) + 1, std::uint64_t{1} << 31, true},
                                   {std::numeric_limits<std::uint64_t>::max(), std::uint64_t{1} << 31, true}};
  for (const auto& c : cases) {
    log::Capture cap;
    EXPECT_EQ(clamp_interval(c.asked), c.used) << c.asked;
    EXPECT_EQ(cap.text().find("out of range") != std::string::npos, c.warned) << c.asked << cap.text();
  }

  // At start, and on an interval change.
  log::Capture cap;
  sched.start(capture.fn(), 0);
  EXPECT_NE(cap.text().find("WARN tessaryn_lib::capture::scheduler: Capture interval of 0s is out of range, using 1s"),
            std::string::npos)
      << cap.text();
  ASSERT_TRUE(clock->wait_for_deadline(t0 + 1s));
  sched.update_interval(std::numeric_limits<std::uint64_t>::max());
  ASSERT_TRUE(clock->wait_for_deadline(t0 + std::chrono::seconds(std::int64_t{1} << 31)));
  clock->set(t0 + 1s);
  // The far deadline stays in the future: no capture, no wrap to the past.
  ASSERT_TRUE(clock->wait_for_deadline(t0 + std::chrono::seconds(std::int64_t{1} << 31)));
  EXPECT_TRUE(capture.calls().empty());
}

TEST_F(SchedulerTest, AFailedOrThrowingCaptureIsLoggedAndTheNextTickTriesAgain) {
  log::Capture cap;
  capture.fail(true);
  sched.start(capture.fn(), 60);
  ASSERT_TRUE(clock->wait_for_deadline(t0 + 60s));
  clock->set(t0 + 60s);
  ASSERT_TRUE(clock->wait_for_deadline(t0 + 120s));
  EXPECT_NE(cap.text().find("WARN tessaryn_lib::capture::scheduler: Scheduled capture failed: Screen capture error: "
                            "Window 'Bank' matches filter rules, skipping capture"),
            std::string::npos)
      << cap.text();
  capture.fail(false);
  capture.throw_next(true);
  clock->set(t0 + 120s);
  ASSERT_TRUE(clock->wait_for_deadline(t0 + 180s));
  EXPECT_NE(cap.text().find("Scheduled capture failed: grab exploded"), std::string::npos) << cap.text();
  capture.throw_next(false);
  clock->set(t0 + 180s);
  ASSERT_TRUE(capture.wait_calls(3));
  EXPECT_TRUE(sched.running());
}

TEST_F(SchedulerTest, StopEndsTheLoopAndAStoppedSchedulerStopsSilently) {
  {
    log::Capture cap;
    sched.stop();
    EXPECT_EQ(cap.text(), "");
  }
  log::Capture cap;
  sched.start(capture.fn(), 60);
  ASSERT_TRUE(clock->wait_for_deadline(t0 + 60s));
  sched.stop();
  EXPECT_FALSE(sched.running());
  EXPECT_NE(cap.text().find("INFO tessaryn_lib::capture::scheduler: Capture scheduler stop signaled"),
            std::string::npos);
  ASSERT_TRUE(wait_for_line(cap, "INFO tessaryn_lib::capture::scheduler: Capture scheduler loop ended")) << cap.text();
  EXPECT_TRUE(capture.calls().empty());
}

TEST_F(SchedulerTest, StartingTwiceWarnsAndKeepsOneLoop) {
  log::Capture cap;
  sched.start(capture.fn(), 60);
  sched.start(capture.fn(), 60);
  EXPECT_NE(cap.text().find("WARN tessaryn_lib::capture::scheduler: Capture scheduler already running"),
            std::string::npos);
  ASSERT_TRUE(clock->wait_for_deadline(t0 + 60s));
  clock->set(t0 + 60s);
  ASSERT_TRUE(capture.wait_calls(1));
  ASSERT_TRUE(clock->wait_for_deadline(t0 + 120s));
  EXPECT_EQ(capture.calls().size(), 1u);
}

// A loop still finishing its capture when stop and start come must neither
// capture again nor clear the running flag of the loop started after it.
TEST_F(SchedulerTest, ALoopFinishingAfterStopLeavesTheNextLoopAlone) {
  log::Capture cap;
  capture.hold();
  sched.start(capture.fn(), 60);
  ASSERT_TRUE(clock->wait_for_deadline(t0 + 60s));
  // The old loop's next deadline (120 s) will have passed when it comes back.
  capture.next_takes(100s);
  clock->set(t0 + 60s);
  ASSERT_TRUE(capture.wait_calls(1));
  sched.stop();
  sched.start(capture.fn(), 60);  // at 60 s: its first capture is due at 120 s
  ASSERT_TRUE(clock->wait_for_deadline(t0 + 120s));
  capture.release_all();  // the old capture ends at 160 s; later ones run free
  ASSERT_TRUE(wait_for_line(cap, "Capture scheduler loop ended")) << cap.text();
  // The new loop took its late tick at 160 s and waits for 180 s; the old
  // one captured nothing more.
  ASSERT_TRUE(clock->wait_for_deadline(t0 + 180s));
  ASSERT_EQ(capture.calls().size(), 2u);
  EXPECT_EQ(capture.calls()[1], t0 + 160s);
  EXPECT_TRUE(sched.running());
}

}  // namespace
}  // namespace tessaryn::capture
