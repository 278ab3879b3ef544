#include "runtime/runtime.h"

#include <exception>

#include "util/log.h"

namespace tessaryn::runtime {

namespace {
constexpr std::size_t kMinIdleThreads = 4;
constexpr auto kIdleExit = std::chrono::seconds(30);
}  // namespace

TaskPool::TaskPool() = default;

TaskPool::~TaskPool() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  cv_.notify_all();
  done_cv_.wait(lock, [&] { return threads_ == 0; });
}

TaskPool& TaskPool::global() {
  // Never destroyed: detached tasks may still run while the process exits.
  static TaskPool* pool = new TaskPool();
  return *pool;
}

void TaskPool::spawn(std::function<void()> task) {
  std::lock_guard lock(mu_);
  queue_.push_back(std::move(task));
  if (idle_ < queue_.size()) {
    ++threads_;
    std::thread([this] { worker(); }).detach();
  } else {
    cv_.notify_one();
  }
}

void TaskPool::worker() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (queue_.empty()) {
      if (stopping_) break;
      ++idle_;
      bool woke = cv_.wait_for(lock, kIdleExit, [&] { return !queue_.empty() || stopping_; });
      --idle_;
      if (!woke && threads_ > kMinIdleThreads) break;
      continue;
    }
    auto task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    // A task that throws ends itself, not the process.
    try {
      task();
    } catch (const std::exception& e) {
      log::get("tessaryn_lib::runtime")->error("Task failed: {}", e.what());
    } catch (...) {
      log::get("tessaryn_lib::runtime")->error("Task failed with an unknown exception");
    }
    task = nullptr;
    lock.lock();
  }
  --threads_;
  done_cv_.notify_all();
}

FifoSemaphore::Permit FifoSemaphore::acquire() {
  std::unique_lock lock(mu_);
  if (available_ > 0 && waiters_.empty()) {
    --available_;
    return Permit(this);
  }
  auto w = std::make_shared<Waiter>();
  waiters_.push_back(w);
  cv_.wait(lock, [&] { return w->granted; });
  return Permit(this);
}

FifoSemaphore::Permit FifoSemaphore::acquire(std::stop_token stop) {
  std::unique_lock lock(mu_);
  if (available_ > 0 && waiters_.empty()) {
    --available_;
    return Permit(this);
  }
  auto w = std::make_shared<Waiter>();
  waiters_.push_back(w);
  cv_.wait(lock, stop, [&] { return w->granted; });
  if (w->granted) return Permit(this);
  // Stopped: leave the queue so the permit goes to the next waiter.
  w->abandoned = true;
  for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
    if (*it == w) {
      waiters_.erase(it);
      break;
    }
  }
  return Permit();
}

std::optional<FifoSemaphore::Permit> FifoSemaphore::try_acquire() {
  std::lock_guard lock(mu_);
  if (available_ > 0 && waiters_.empty()) {
    --available_;
    return Permit(this);
  }
  return std::nullopt;
}

std::size_t FifoSemaphore::available() const {
  std::lock_guard lock(mu_);
  return available_;
}

std::size_t FifoSemaphore::waiting() const {
  std::lock_guard lock(mu_);
  return waiters_.size();
}

void FifoSemaphore::release_one() {
  std::lock_guard lock(mu_);
  if (!waiters_.empty()) {
    waiters_.front()->granted = true;
    waiters_.pop_front();
    cv_.notify_all();
  } else {
    ++available_;
  }
}

bool sleep_for(std::stop_token stop, std::chrono::steady_clock::duration d) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  return !cv.wait_for(lock, stop, d, [] { return false; }) && !stop.stop_requested();
}

}  // namespace tessaryn::runtime
