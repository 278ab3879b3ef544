// Concurrency primitives: tasks on a growing thread pool, a FIFO semaphore,
// a bounded channel and sleeps a stop request can interrupt.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>

namespace tessaryn::runtime {

// A pool whose threads are never all busy for long: when every thread is
// occupied a new one is started, so any number of tasks may block at once.
// Idle threads above a small floor leave after a while.
class TaskPool {
 public:
  TaskPool();
  ~TaskPool();  // waits for running tasks
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  void spawn(std::function<void()> task);

  template <typename F>
  auto submit(F&& f) -> std::future<decltype(f())> {
    using R = decltype(f());
    auto p = std::make_shared<std::packaged_task<R()>>(std::forward<F>(f));
    auto fut = p->get_future();
    spawn([p] { (*p)(); });
    return fut;
  }

  // The process-wide pool.
  static TaskPool& global();

 private:
  void worker();
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable done_cv_;
  std::deque<std::function<void()>> queue_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

// Runs f on the global pool.
inline void spawn(std::function<void()> f) { TaskPool::global().spawn(std::move(f)); }

// Counting semaphore that hands permits to waiters strictly in arrival order.
class FifoSemaphore {
 public:
  explicit FifoSemaphore(std::size_t permits) : available_(permits) {}
  FifoSemaphore(const FifoSemaphore&) = delete;
  FifoSemaphore& operator=(const FifoSemaphore&) = delete;

  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& o) noexcept : sem_(o.sem_) { o.sem_ = nullptr; }
    Permit& operator=(Permit&& o) noexcept {
      if (this != &o) {
        release();
        sem_ = o.sem_;
        o.sem_ = nullptr;
      }
      return *this;
    }
    ~Permit() { release(); }
    void release() {
      if (sem_) sem_->release_one();
      sem_ = nullptr;
    }
    bool held() const { return sem_ != nullptr; }

   private:
    friend class FifoSemaphore;
    explicit Permit(FifoSemaphore* s) : sem_(s) {}
    FifoSemaphore* sem_ = nullptr;
  };

  Permit acquire();
  // Empty permit when the stop was requested before a permit came.
  Permit acquire(std::stop_token stop);
  std::optional<Permit> try_acquire();
  std::size_t available() const;
  std::size_t waiting() const;

 private:
  struct Waiter {
    bool granted = false;
    bool abandoned = false;
  };
  void release_one();
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::size_t available_;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

// Sleeps for d unless a stop is requested; returns false when interrupted.
bool sleep_for(std::stop_token stop, std::chrono::steady_clock::duration d);

// A stop requested as soon as either of two is (an empty token never is).
class EitherStop {
 public:
  EitherStop(std::stop_token a, std::stop_token b)
      : a_(std::move(a), Request{&source_}), b_(std::move(b), Request{&source_}) {}
  EitherStop(const EitherStop&) = delete;
  EitherStop& operator=(const EitherStop&) = delete;
  std::stop_token token() const { return source_.get_token(); }

 private:
  struct Request {
    std::stop_source* source;
    void operator()() const { source->request_stop(); }
  };
  std::stop_source source_;
  std::stop_callback<Request> a_;
  std::stop_callback<Request> b_;
};

enum class SendError { Full, Closed };
enum class RecvStatus { Ok, Timeout, Closed };

namespace detail {
template <typename T>
struct ChannelState {
  std::mutex mu;
  std::condition_variable_any cv;
  std::deque<T> items;
  std::size_t capacity;
  std::size_t senders = 0;
  bool receiver_alive = true;
  explicit ChannelState(std::size_t cap) : capacity(cap) {}
};
}  // namespace detail

// Sending end; copies count as separate senders. The channel closes for the
// receiver when the last sender is gone.
template <typename T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& o) : st_(o.st_) { attach(); }
  Sender(Sender&& o) noexcept : st_(std::move(o.st_)) {}
  Sender& operator=(Sender o) {
    std::swap(st_, o.st_);
    return *this;
  }
  ~Sender() { detach(); }
  // Made by channel().
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) { attach(); }

  // Fails at once when full or when the receiver is gone.
  std::optional<SendError> try_send(T value) {
    if (!st_) return SendError::Closed;
    std::lock_guard lock(st_->mu);
    if (!st_->receiver_alive) return SendError::Closed;
    if (st_->items.size() >= st_->capacity) return SendError::Full;
    st_->items.push_back(std::move(value));
    st_->cv.notify_all();
    return std::nullopt;
  }
  // Waits for room; fails only when the receiver is gone.
  bool send(T value) {
    if (!st_) return false;
    std::unique_lock lock(st_->mu);
    st_->cv.wait(lock, [&] { return !st_->receiver_alive || st_->items.size() < st_->capacity; });
    if (!st_->receiver_alive) return false;
    st_->items.push_back(std::move(value));
    st_->cv.notify_all();
    return true;
  }

 private:
  void attach() {
    if (!st_) return;
    std::lock_guard lock(st_->mu);
    ++st_->senders;
  }
  void detach() {
    if (!st_) return;
    // The last owner frees the state: never while its mutex is held.
    auto st = std::move(st_);
    std::lock_guard lock(st->mu);
    if (--st->senders == 0) st->cv.notify_all();
  }
  std::shared_ptr<detail::ChannelState<T>> st_;
};

template <typename T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    close();
    st_ = std::move(o.st_);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  ~Receiver() { close(); }
  // Made by channel().
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) {}

  // Next item; nullopt once closed and drained.
  std::optional<T> recv() {
    std::unique_lock lock(st_->mu);
    st_->cv.wait(lock, [&] { return !st_->items.empty() || st_->senders == 0; });
    return pop(lock);
  }
  // Waits at most `timeout`.
  RecvStatus recv_for(std::chrono::steady_clock::duration timeout, T& out) {
    std::unique_lock lock(st_->mu);
    bool ready = st_->cv.wait_for(lock, timeout, [&] { return !st_->items.empty() || st_->senders == 0; });
    if (!ready) return RecvStatus::Timeout;
    auto v = pop(lock);
    if (!v) return RecvStatus::Closed;
    out = std::move(*v);
    return RecvStatus::Ok;
  }
  std::optional<T> try_recv() {
    std::unique_lock lock(st_->mu);
    return pop(lock);
  }
  bool valid() const { return st_ != nullptr; }

 private:
  std::optional<T> pop(std::unique_lock<std::mutex>&) {
    if (st_->items.empty()) return std::nullopt;
    T v = std::move(st_->items.front());
    st_->items.pop_front();
    st_->cv.notify_all();
    return v;
  }
  void close() {
    if (!st_) return;
    auto st = std::move(st_);
    std::lock_guard lock(st->mu);
    st->receiver_alive = false;
    st->cv.notify_all();
  }
  std::shared_ptr<detail::ChannelState<T>> st_;
};

// A bounded channel with `capacity` slots.
template <typename T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto st = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(st), Receiver<T>(st)};
}

}  // namespace tessaryn::runtime
