// The asynchronous runtime: a worker pool for command tasks and background tasks, a separate
// pool for blocking work, and timers on the worker pool.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <future>
#include <type_traits>

#include "lib/result.h"

namespace tandrel {

// Text of a blocking job that could not complete.
inline constexpr const char* kBackgroundTaskFailed = "background task failed";

class Runtime {
 public:
  Runtime();
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Starts a detached task on the worker pool. Nothing awaits it. An exception that escapes
  // the task is reported on standard error and ends only that task, never the process.
  void spawn(std::function<void()> task);

  // Starts a task on the serial strand: such tasks run on the worker pool one at a time, in
  // the order they were started, and never on the caller's thread.
  void spawn_serial(std::function<void()> task);

  // Starts a task on the worker pool in the queue named `key`: tasks of one key run one at a
  // time in the order they were started; tasks of different keys run side by side, so a slow
  // one holds up only those queued behind it under its own key. A queue lives while it holds a
  // task.
  void spawn_ordered(std::string key, std::function<void()> task);

  // Executor for timers (asio::steady_timer) and other asynchronous waits.
  asio::any_io_executor executor();

  // Runs `job` on the blocking pool and waits for it from the calling task. A job that throws
  // (it could not complete) yields "background task failed". `job` returns a Result<T> or a
  // plain value; the answer is a Result<T> either way.
  template <typename F>
  auto run_blocking(F&& job) {
    using R = std::invoke_result_t<F>;
    using Out = std::conditional_t<is_result<R>::value, R, Result<R>>;
    std::packaged_task<R()> task(std::forward<F>(job));
    auto future = task.get_future();
    asio::post(blocking_, [t = std::move(task)]() mutable { t(); });
    try {
      if constexpr (std::is_void_v<R>) {
        future.get();
        return Out{};
      } else {
        return Out(future.get());
      }
    } catch (...) {
      return Out(std::unexpected<std::string>(kBackgroundTaskFailed));
    }
  }

  // Stops accepting work; used only at process exit by tests that own a runtime.
  void stop();

 private:
  template <typename T>
  struct is_result : std::false_type {};
  template <typename T>
  struct is_result<std::expected<T, std::string>> : std::true_type {};

  asio::thread_pool workers_;
  asio::thread_pool blocking_;
  asio::strand<asio::thread_pool::executor_type> serial_;

  // Runs the front task of `key`'s queue, then starts the next one or drops the queue.
  void run_ordered(const std::string& key);
  std::mutex ordered_mutex_;
  std::unordered_map<std::string, std::deque<std::function<void()>>> ordered_;
};

}  // namespace tandrel
