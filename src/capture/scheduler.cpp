#include "capture/scheduler.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "util/log.h"
#include "util/path_text.h"

namespace tessaryn::capture {

namespace {

const log::Logger sched_log_scheduler{"tessaryn_lib::capture::scheduler"};

// How late a tick may be taken and still keep the rhythm.
constexpr auto kLateTolerance = std::chrono::milliseconds(5);

}  // namespace

std::uint64_t clamp_interval(std::uint64_t secs) {
  std::uint64_t used = std::clamp(secs, kMinIntervalSecs, kMaxIntervalSecs);
  if (used != secs) sched_log_scheduler()->warn("Capture interval of {}s is out of range, using {}s", secs, used);
  return used;
}

void IntervalTimer::tick(time_point now) {
  if (now > deadline_ + kLateTolerance) {
    // Missed deadlines are dropped, not made up.
    auto periods = (now - start_) / period_ + 1;
    deadline_ = start_ + periods * period_;
  } else {
    deadline_ += period_;
  }
}

CaptureScheduler::CaptureScheduler(std::shared_ptr<runtime::Clock> clock) : clock_(std::move(clock)) {}

void CaptureScheduler::start(CaptureFn capture, std::uint64_t interval_secs) {
  if (flags_->running.load()) {
    sched_log_scheduler()->warn("Capture scheduler already running");
    return;
  }
  std::uint64_t period = clamp_interval(interval_secs);
  auto [tx, rx] = runtime::channel<SchedulerCommand>(kSchedulerChannelCapacity);
  command_tx_ = std::move(tx);
  std::uint64_t generation;
  {
    std::lock_guard lock(flags_->transition);
    generation = ++flags_->generation;
    flags_->running.store(true);
    flags_->paused.store(false);
  }
  runtime::spawn([flags = flags_, generation, rx = std::make_shared<runtime::Receiver<SchedulerCommand>>(std::move(rx)),
                  capture = std::move(capture), period, clock = clock_]() mutable {
    run(std::move(flags), generation, std::move(*rx), std::move(capture), period, std::move(clock));
  });
  sched_log_scheduler()->info("Capture scheduler started with {}s interval", period);
}

void CaptureScheduler::stop() {
  if (!flags_->running.load()) return;
  flags_->running.store(false);
  if (command_tx_) {
    // A full channel drops the message; the closed channel still ends the loop.
    (void)command_tx_->try_send(SchedulerCommand{SchedulerCommand::Kind::Stop, 0});
    command_tx_.reset();
  }
  sched_log_scheduler()->info("Capture scheduler stop signaled");
}

void CaptureScheduler::update_interval(std::uint64_t interval_secs) {
  if (!flags_->running.load() || !command_tx_) return;
  (void)command_tx_->try_send(SchedulerCommand{SchedulerCommand::Kind::UpdateInterval, interval_secs});
}

void CaptureScheduler::run(std::shared_ptr<Flags> flags, std::uint64_t generation,
                           runtime::Receiver<SchedulerCommand> rx, CaptureFn capture, std::uint64_t interval_secs,
                           std::shared_ptr<runtime::Clock> clock) {
  auto current = [&] {
    std::lock_guard lock(flags->transition);
    return flags->generation == generation && flags->running.load();
  };
  IntervalTimer timer(clock->now(), std::chrono::seconds(interval_secs));
  timer.tick(clock->now());  // the first tick is due at once
  for (;;) {
    SchedulerCommand cmd;
    // The loop waits for the next tick or the next command, whichever comes first.
    runtime::RecvStatus st = runtime::RecvStatus::Timeout;
    clock->wait_until(timer.deadline(), [&](runtime::Clock::duration d) {
      st = rx.recv_for(d, cmd);
      return st != runtime::RecvStatus::Timeout;
    });
    if (st == runtime::RecvStatus::Closed) break;
    if (st == runtime::RecvStatus::Timeout) {
      timer.tick(clock->now());
      if (!current()) break;
      if (flags->paused.load()) continue;
      try {
        auto result = capture();
        if (result.ok()) {
          sched_log_scheduler()->debug("Scheduled capture completed: {}", quoted_path(result.value().path));
        } else {
          sched_log_scheduler()->warn("Scheduled capture failed: {}", result.error().to_string());
        }
      } catch (const std::exception& e) {
        sched_log_scheduler()->warn("Scheduled capture failed: {}", e.what());
      }
      continue;
    }
    if (cmd.kind == SchedulerCommand::Kind::Stop) break;
    sched_log_scheduler()->info("Updating capture interval to {}s", cmd.interval_secs);
    std::uint64_t period = clamp_interval(cmd.interval_secs);
    auto now = clock->now();
    timer = IntervalTimer(now, std::chrono::seconds(period));
    timer.tick(now);
  }
  {
    std::lock_guard lock(flags->transition);
    if (flags->generation == generation) flags->running.store(false);
  }
  sched_log_scheduler()->info("Capture scheduler loop ended");
}

}  // namespace tessaryn::capture
