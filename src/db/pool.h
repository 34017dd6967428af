// The connection pool every database command goes through. A `Pool` is a shared handle:
// copies are cheap and all reach the same connections.
//
// Rules: at most `max_connections` open; none opened ahead of need; callers are served in the
// order they asked; a caller that waits longer than `acquire_timeout` fails; a connection is
// tested before it is handed out, closed after `idle_timeout` unused and replaced once older
// than `max_lifetime`.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "db/sqlite.h"
#include "lib/result.h"

namespace tandrel::db {

inline constexpr const char* kPoolTimedOut = "pool timed out while waiting for an open connection";

struct PoolOptions {
  std::size_t max_connections = 5;
  std::chrono::milliseconds acquire_timeout = std::chrono::seconds(30);
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(600);
  std::chrono::milliseconds max_lifetime = std::chrono::seconds(1800);
  bool test_before_acquire = true;
  ConnectionSettings connection;
};

struct PoolStats {
  std::size_t open = 0;     // connections alive, leased or idle
  std::size_t idle = 0;     // connections waiting in the pool
  std::size_t waiting = 0;  // callers queued for a connection
};

namespace detail {
struct PoolShared;
// A physical connection with the times the pool's rules are measured from.
struct PoolSlot {
  Connection connection;
  std::uint64_t serial;
  std::chrono::steady_clock::time_point opened_at;
  std::chrono::steady_clock::time_point idle_since;
};
}  // namespace detail

// A connection on loan from the pool; it goes back when the lease ends.
class PooledConnection {
 public:
  PooledConnection(std::shared_ptr<detail::PoolShared> pool, std::unique_ptr<detail::PoolSlot> slot)
      : pool_(std::move(pool)), slot_(std::move(slot)) {}
  PooledConnection(PooledConnection&&) noexcept = default;
  PooledConnection& operator=(PooledConnection&&) = delete;
  PooledConnection(const PooledConnection&) = delete;
  ~PooledConnection();

  Connection& operator*() const { return slot_->connection; }
  Connection* operator->() const { return &slot_->connection; }
  // One number per physical connection, so a reused connection can be told from a new one.
  std::uint64_t serial() const { return slot_->serial; }

 private:
  std::shared_ptr<detail::PoolShared> pool_;
  std::unique_ptr<detail::PoolSlot> slot_;
};

class Pool {
 public:
  // Opens the pool on `file` and tests one connection at once, which creates the file when it
  // is missing. That connection stays in the pool, idle.
  static Result<Pool> open(const std::filesystem::path& file, PoolOptions options = {});

  // A connection, waiting in turn for one to be free.
  Result<PooledConnection> acquire() const;

  PoolStats stats() const;

  // Two handles are equal when they reach the same connections.
  friend bool operator==(const Pool& a, const Pool& b) { return a.shared_ == b.shared_; }

 private:
  explicit Pool(std::shared_ptr<detail::PoolShared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<detail::PoolShared> shared_;
};

}  // namespace tandrel::db
