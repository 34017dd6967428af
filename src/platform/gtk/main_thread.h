// Handing work to the GTK main thread: everything GTK and WebKit is touched only there.
#pragma once

#include <glib.h>

#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <type_traits>

namespace tandrel::gtk {

// Queues `fn` on the main loop; jobs run in the order they were queued. Unlike
// g_main_context_invoke this never runs `fn` on the calling thread, which that function does
// whenever the caller manages to acquire the context between two iterations of the loop.
inline void post_to_main(std::function<void()> fn) {
  auto* job = new std::function<void()>(std::move(fn));
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      job, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

// The thread that initialised GTK and runs its loop; set once by the shell before any window.
inline std::thread::id& main_thread_id() {
  static std::thread::id id;
  return id;
}

// Runs `fn` on the main thread and waits for its value. Called from a command task; on the
// main thread itself it runs directly.
template <typename F>
auto run_on_main(F&& fn) -> std::invoke_result_t<F> {
  using R = std::invoke_result_t<F>;
  if (std::this_thread::get_id() == main_thread_id()) return fn();
  auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(fn));
  auto result = task->get_future();
  post_to_main([task] { (*task)(); });
  return result.get();
}

}  // namespace tandrel::gtk
