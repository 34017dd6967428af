// The asynchronous runtime: a worker pool for command tasks and background tasks, a separate
// pool for blocking work, and timers on the worker pool.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <functional>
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

  // Starts a detached task on the worker pool. Nothing awaits it.
  void spawn(std::function<void()> task);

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
};

}  // namespace tandrel
