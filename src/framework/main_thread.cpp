#include "framework/main_thread.h"

#include <glib.h>

#include <atomic>
#include <thread>

namespace tessaryn::framework {

namespace {
std::atomic<std::thread::id> g_main_id{};

gboolean run_posted(gpointer data) {
  auto* f = static_cast<std::function<void()>*>(data);
  (*f)();
  return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }
}  // namespace

void mark_main_thread() { g_main_id.store(std::this_thread::get_id()); }

bool is_main_thread() { return g_main_id.load() == std::this_thread::get_id(); }

void post_to_main(std::function<void()> f) {
  auto* heap = new std::function<void()>(std::move(f));
  if (is_main_thread()) {
    // Deferred: a closure posted from a GTK callback must not run inside it.
    g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, heap, free_posted);
  } else {
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_posted, heap, free_posted);
  }
}

}  // namespace tessaryn::framework
