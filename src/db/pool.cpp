#include "db/pool.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace tandrel::db {

using Clock = std::chrono::steady_clock;

namespace detail {

struct PoolShared {
  std::filesystem::path file;
  PoolOptions options;

  std::mutex mutex;
  std::condition_variable turn_cv;    // a connection was returned or a turn moved on
  std::condition_variable reaper_cv;  // the idle set changed, or the pool is going
  std::deque<std::unique_ptr<PoolSlot>> idle;  // most recently returned at the back
  std::deque<std::uint64_t> queue;             // tickets of callers waiting, in arrival order
  std::size_t open = 0;                        // leased + idle + being opened
  std::uint64_t next_ticket = 0;
  std::uint64_t next_serial = 1;
  bool stopping = false;
  std::thread reaper;

  PoolShared(std::filesystem::path f, PoolOptions o) : file(std::move(f)), options(std::move(o)) {}

  ~PoolShared() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    reaper_cv.notify_all();
    if (reaper.joinable()) reaper.join();
  }

  bool expired(const PoolSlot& slot, Clock::time_point now) const {
    return now - slot.opened_at >= options.max_lifetime || now - slot.idle_since >= options.idle_timeout;
  }

  Clock::time_point expiry(const PoolSlot& slot) const {
    return std::min(slot.opened_at + options.max_lifetime, slot.idle_since + options.idle_timeout);
  }

  // Closes idle connections that outstayed their idle time or their lifetime, sleeping until
  // the next one is due. Connections are closed outside the lock.
  void reap() {
    std::unique_lock lock(mutex);
    while (!stopping) {
      const auto now = Clock::now();
      std::vector<std::unique_ptr<PoolSlot>> closing;
      for (auto it = idle.begin(); it != idle.end();) {
        if (expired(**it, now)) {
          closing.push_back(std::move(*it));
          it = idle.erase(it);
        } else {
          ++it;
        }
      }
      if (!closing.empty()) {
        open -= closing.size();
        turn_cv.notify_all();
        lock.unlock();
        closing.clear();
        lock.lock();
        continue;
      }
      if (idle.empty()) {
        reaper_cv.wait(lock);
      } else {
        auto next = Clock::time_point::max();
        for (const auto& slot : idle) next = std::min(next, expiry(*slot));
        reaper_cv.wait_until(lock, next);
      }
    }
  }
};

}  // namespace detail

namespace {

// Opens a fresh physical connection for a slot already counted in `open`.
Result<std::unique_ptr<detail::PoolSlot>> open_slot(detail::PoolShared& shared) {
  auto connection = Connection::open(shared.file, shared.options.connection);
  if (!connection) return fail(connection.error());
  std::uint64_t serial;
  {
    std::lock_guard lock(shared.mutex);
    serial = shared.next_serial++;
  }
  const auto now = Clock::now();
  return std::make_unique<detail::PoolSlot>(detail::PoolSlot{std::move(*connection), serial, now, now});
}

}  // namespace

PooledConnection::~PooledConnection() {
  if (!slot_ || !pool_) return;
  auto& shared = *pool_;
  // A lease that left a transaction open must not hand it to the next caller.
  if (!slot_->connection.in_autocommit()) (void)slot_->connection.execute_batch("ROLLBACK");
  const auto now = Clock::now();
  const bool keep = slot_->connection.in_autocommit() && now - slot_->opened_at < shared.options.max_lifetime;
  std::unique_ptr<detail::PoolSlot> closing;
  {
    std::lock_guard lock(shared.mutex);
    if (keep && !shared.stopping) {
      slot_->idle_since = now;
      shared.idle.push_back(std::move(slot_));
    } else {
      closing = std::move(slot_);
      --shared.open;
    }
  }
  shared.turn_cv.notify_all();
  shared.reaper_cv.notify_all();
}

Result<Pool> Pool::open(const std::filesystem::path& file, PoolOptions options) {
  auto shared = std::make_shared<detail::PoolShared>(file, std::move(options));
  shared->reaper = std::thread([raw = shared.get()] { raw->reap(); });
  Pool pool(shared);
  auto first = pool.acquire();
  if (!first) return fail(first.error());
  return pool;
}

Result<PooledConnection> Pool::acquire() const {
  auto& shared = *shared_;
  const auto deadline = Clock::now() + shared.options.acquire_timeout;
  std::unique_ptr<detail::PoolSlot> slot;
  {
    std::unique_lock lock(shared.mutex);
    const std::uint64_t ticket = shared.next_ticket++;
    shared.queue.push_back(ticket);
    auto ready = [&] {
      return shared.queue.front() == ticket &&
             (!shared.idle.empty() || shared.open < shared.options.max_connections);
    };
    while (!ready()) {
      if (shared.turn_cv.wait_until(lock, deadline) == std::cv_status::timeout && !ready()) {
        std::erase(shared.queue, ticket);
        shared.turn_cv.notify_all();
        return fail(kPoolTimedOut);
      }
    }
    shared.queue.pop_front();
    if (!shared.idle.empty()) {
      slot = std::move(shared.idle.back());
      shared.idle.pop_back();
    } else {
      ++shared.open;
    }
  }
  shared.turn_cv.notify_all();

  // The slot is ours now: an idle connection that is stale or fails its test is replaced in it.
  if (slot) {
    const bool usable = !shared.expired(*slot, Clock::now()) &&
                        (!shared.options.test_before_acquire || (slot->connection.in_autocommit() && slot->connection.ping()));
    if (usable) return PooledConnection(shared_, std::move(slot));
    slot.reset();
  }
  auto fresh = open_slot(shared);
  if (!fresh) {
    {
      std::lock_guard lock(shared.mutex);
      --shared.open;
    }
    shared.turn_cv.notify_all();
    return fail(fresh.error());
  }
  return PooledConnection(shared_, std::move(*fresh));
}

PoolStats Pool::stats() const {
  std::lock_guard lock(shared_->mutex);
  return {shared_->open, shared_->idle.size(), shared_->queue.size()};
}

}  // namespace tandrel::db
