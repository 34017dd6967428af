#include "lib/runtime.h"

#include <algorithm>
#include <exception>
#include <iostream>
#include <thread>

namespace tandrel {

namespace {
// Command tasks mostly wait (on processes, the disk, the network), so the worker pool is sized
// above the core count; blocking jobs get a pool of their own so they never starve the tasks.
std::size_t worker_count() { return std::max<std::size_t>(8, std::thread::hardware_concurrency() * 2); }
constexpr std::size_t kBlockingThreads = 16;
}  // namespace

Runtime::Runtime()
    : workers_(worker_count()), blocking_(kBlockingThreads), serial_(asio::make_strand(workers_.get_executor())) {}

Runtime::~Runtime() { stop(); }

namespace {
// An exception escaping a handler of the pool would end the whole process; a task is only one
// piece of work, so it is reported and the pool goes on.
std::function<void()> contained(std::function<void()> task) {
  return [task = std::move(task)] {
    try {
      task();
    } catch (const std::exception& e) {
      std::cerr << "Tandrel: a background task failed: " << e.what() << std::endl;
    } catch (...) {
      std::cerr << "Tandrel: a background task failed" << std::endl;
    }
  };
}
}  // namespace

void Runtime::spawn(std::function<void()> task) { asio::post(workers_, contained(std::move(task))); }

void Runtime::spawn_serial(std::function<void()> task) { asio::post(serial_, contained(std::move(task))); }

void Runtime::spawn_ordered(std::string key, std::function<void()> task) {
  std::lock_guard lock(ordered_mutex_);
  auto [queue, fresh] = ordered_.try_emplace(key);
  queue->second.push_back(contained(std::move(task)));
  // A queue that already held a task has a runner going, which starts this one in its turn.
  if (fresh) asio::post(workers_, [this, key = std::move(key)] { run_ordered(key); });
}

void Runtime::run_ordered(const std::string& key) {
  std::function<void()> task;
  {
    std::lock_guard lock(ordered_mutex_);
    task = std::move(ordered_.at(key).front());
  }
  task();  // contained: it never throws
  std::lock_guard lock(ordered_mutex_);
  auto queue = ordered_.find(key);
  queue->second.pop_front();
  if (queue->second.empty()) {
    ordered_.erase(queue);
    return;
  }
  asio::post(workers_, [this, key] { run_ordered(key); });
}

asio::any_io_executor Runtime::executor() { return workers_.get_executor(); }

void Runtime::stop() {
  workers_.stop();
  blocking_.stop();
}

}  // namespace tandrel
