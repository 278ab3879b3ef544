// Hand-over of work to the GTK main thread. GTK and WebKit are touched only
// there; other threads post closures and, where they need an answer, wait for
// it without holding a lock of their own.
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <type_traits>

namespace tessaryn::framework {

// Marks the calling thread as the main thread (done by App::run).
void mark_main_thread();
bool is_main_thread();

// Queues f on the main loop; never blocks.
void post_to_main(std::function<void()> f);

// Runs f on the main thread and returns its value. On the main thread it runs
// at once. Callers must not hold a lock the main thread might want.
template <typename F>
auto run_on_main(F&& f) -> std::invoke_result_t<F> {
  using R = std::invoke_result_t<F>;
  if (is_main_thread()) return f();
  auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(f));
  auto fut = task->get_future();
  post_to_main([task] { (*task)(); });
  return fut.get();
}

}  // namespace tessaryn::framework
