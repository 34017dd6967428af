#include "lib/runtime.h"

#include <algorithm>
#include <thread>

namespace tandrel {

namespace {
// Command tasks mostly wait (on processes, the disk, the network), so the worker pool is sized
// above the core count; blocking jobs get a pool of their own so they never starve the tasks.
std::size_t worker_count() { return std::max<std::size_t>(8, std::thread::hardware_concurrency() * 2); }
constexpr std::size_t kBlockingThreads = 16;
}  // namespace

Runtime::Runtime() : workers_(worker_count()), blocking_(kBlockingThreads) {}

Runtime::~Runtime() { stop(); }

void Runtime::spawn(std::function<void()> task) { asio::post(workers_, std::move(task)); }

asio::any_io_executor Runtime::executor() { return workers_.get_executor(); }

void Runtime::stop() {
  workers_.stop();
  blocking_.stop();
}

}  // namespace tandrel
