// The connection pool's rules, against real database files.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "db/pool.h"
#include "db_test_support.h"
#include "support/temp_dir.h"

namespace tandrel::test {
namespace {

using namespace std::chrono_literals;

// Polls `done` until it holds or a generous deadline passes.
template <typename F>
bool eventually(F done, std::chrono::seconds deadline = 20s) {
  // The deadline is fixed once on the steady clock, so changes to the wall clock cannot stretch or
  // cut the wait; the condition is polled every 5 ms.
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last check after the deadline, so a condition that came true during the final sleep still
  // counts as met.
  return done();
}

// Opens pool.sqlite inside the temporary folder, using default options when none are given; a
// failed open is reported with its error text.
db::Pool open_pool(const TempDir& tmp, db::PoolOptions options = {}) {
  auto pool = db::Pool::open(tmp.path() / "pool.sqlite", std::move(options));
  EXPECT_TRUE(pool.has_value()) << pool.error();
  return *pool;
}

std::string single(db::Connection& c, const std::string& sql) {
  auto rows = query_rows(c, sql);
  // Anything but exactly one row becomes a marker such as "<2 rows>", so a wrong row count shows
  // up in the failure message instead of being compared as a value.
  return rows.size() == 1 ? rows[0] : "<" + std::to_string(rows.size()) + " rows>";
}

TEST(Pool, OpeningCreatesTheFileAndKeepsOneTestedConnectionIdle) {
  TempDir tmp;
  auto pool = open_pool(tmp);
  EXPECT_TRUE(std::filesystem::is_regular_file(tmp.path() / "pool.sqlite"));
  auto stats = pool.stats();
  EXPECT_EQ(stats.open, 1u);
  EXPECT_EQ(stats.idle, 1u);
}

TEST(Pool, OpeningAFileThatCannotBeOpenedFailsWithTheEnginesText) {
  TempDir tmp;
  // The parent folder does not exist, so the file cannot be created; the engine's error text comes
  // back unchanged as the pool's error.
  auto pool = db::Pool::open(tmp.path() / "missing-folder" / "x.sqlite");
  ASSERT_FALSE(pool.has_value());
  EXPECT_EQ(pool.error(), "error returned from database: (code: 14) unable to open database file");
}

TEST(Pool, EveryConnectionHasForeignKeysOnAndAFiveSecondBusyTimeout) {
  TempDir tmp;
  auto pool = open_pool(tmp);
  auto a = pool.acquire();
  // Lease a is still held, so the pool has to open a new physical connection for b, and their
  // serials differ.
  auto b = pool.acquire();  // a second physical connection
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_NE(a->serial(), b->serial());
  for (auto* lease : {&*a, &*b}) {
    EXPECT_EQ(single(**lease, "PRAGMA foreign_keys"), "1");
    EXPECT_EQ(single(**lease, "PRAGMA busy_timeout"), "5000");
  }
  ASSERT_TRUE((*a)->execute_batch("CREATE TABLE parent (id TEXT PRIMARY KEY);"
                                  "CREATE TABLE child (p TEXT REFERENCES parent(id));")
                  .has_value());
  // The tables were created through a, but b is checked here: the child row names a parent that
  // does not exist, so refusing it shows that foreign keys are enforced on b too.
  auto refused = (*b)->execute_batch("INSERT INTO child VALUES ('nobody')");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "error returned from database: (code: 787) FOREIGN KEY constraint failed");
}

TEST(Pool, NeverOpensMoreThanTheMaximumAndAWaiterTimesOut) {
  TempDir tmp;
  db::PoolOptions options;
  // With default options the pool allows five connections; the short timeout keeps the sixth
  // request's wait to about 200 ms.
  options.acquire_timeout = 200ms;
  auto pool = open_pool(tmp, options);
  std::vector<db::PooledConnection> held;
  for (int i = 0; i < 5; ++i) {
    auto lease = pool.acquire();
    ASSERT_TRUE(lease.has_value()) << lease.error();
    held.push_back(std::move(*lease));
  }
  EXPECT_EQ(pool.stats().open, 5u);
  auto sixth = pool.acquire();
  ASSERT_FALSE(sixth.has_value());
  EXPECT_EQ(sixth.error(), "pool timed out while waiting for an open connection");
  // A waiter that timed out leaves the queue, so the waiting count is back to zero.
  EXPECT_EQ(pool.stats().waiting, 0u);
  // Dropping one lease returns its connection, and the next acquire reuses it instead of opening a
  // sixth, so open stays at 5.
  held.pop_back();
  auto again = pool.acquire();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(pool.stats().open, 5u);
}

TEST(Pool, WaitersAreServedInTheOrderTheyAsked) {
  TempDir tmp;
  db::PoolOptions options;
  options.max_connections = 1;
  auto pool = open_pool(tmp, options);
  auto holder = pool.acquire();
  ASSERT_TRUE(holder.has_value());

  std::mutex order_mutex;
  std::vector<int> order;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) {
    // Each waiter records its index once it gets the lease, and the lease is dropped when the
    // lambda ends, which passes the single connection to the next waiter in line.
    waiters.emplace_back([&, i] {
      auto lease = pool.acquire();
      ASSERT_TRUE(lease.has_value());
      std::lock_guard lock(order_mutex);
      order.push_back(i);
    });
    // The next waiter starts only once this one is queued, so the request order is known.
    ASSERT_TRUE(eventually([&] { return pool.stats().waiting == static_cast<std::size_t>(i + 1); }));
  }
  { auto released = std::move(*holder); }
  // The holder's lease was moved into a scoped temporary, which returned the connection to waiter
  // 0; each join then waits for the chain of hand-offs to finish.
  for (auto& t : waiters) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

TEST(Pool, IdleConnectionsAreClosedAfterTheIdleTimeout) {
  TempDir tmp;
  db::PoolOptions options;
  options.idle_timeout = 50ms;
  auto pool = open_pool(tmp, options);
  {
    auto a = pool.acquire();
    // Lease a takes the idle connection that opening created, and b forces a second one; both go
    // back idle when the block ends.
    auto b = pool.acquire();
    ASSERT_TRUE(a.has_value() && b.has_value());
  }
  // After 50 ms of idleness both connections are closed, including the one opened at start.
  EXPECT_TRUE(eventually([&] { return pool.stats().open == 0; }));
  auto fresh = pool.acquire();  // the pool opens again on demand
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(pool.stats().open, 1u);
}

TEST(Pool, AConnectionPastItsLifetimeIsReplaced) {
  TempDir tmp;
  db::PoolOptions options;
  options.max_lifetime = 100ms;
  auto pool = open_pool(tmp, options);
  std::uint64_t first_serial;
  {
    auto lease = pool.acquire();
    ASSERT_TRUE(lease.has_value());
    first_serial = lease->serial();
    // Let the connection outlive its lifetime while it is on loan: returning it closes it.
    std::this_thread::sleep_for(150ms);
  }
  // The lease outlived the 100 ms lifetime, so returning it closed the connection instead of
  // making it idle.
  EXPECT_EQ(pool.stats().open, 0u);
  auto next = pool.acquire();
  ASSERT_TRUE(next.has_value());
  // A different serial shows that this is a newly opened physical connection and not the expired
  // one.
  EXPECT_NE(next->serial(), first_serial);
}

TEST(Pool, AReturnedConnectionIsReusedAndALeftOpenTransactionIsRolledBack) {
  TempDir tmp;
  auto pool = open_pool(tmp);
  std::uint64_t serial;
  {
    auto lease = pool.acquire();
    ASSERT_TRUE(lease.has_value());
    serial = lease->serial();
    // CREATE TABLE runs in autocommit and persists; BEGIN then leaves the insert inside an open
    // transaction when the lease is dropped.
    ASSERT_TRUE((*lease)->execute_batch("CREATE TABLE t (x TEXT); BEGIN; INSERT INTO t VALUES ('lost');").has_value());
  }
  auto lease = pool.acquire();
  ASSERT_TRUE(lease.has_value());
  // The same serial shows the idle connection was reused; the open transaction was rolled back on
  // return, so the row is gone.
  EXPECT_EQ(lease->serial(), serial);
  EXPECT_TRUE((*lease)->in_autocommit());
  EXPECT_EQ(single(**lease, "SELECT count(*) FROM t"), "0");
}

TEST(Pool, HandlesAreSharedAndServeManyThreadsAtOnce) {
  TempDir tmp;
  auto pool = open_pool(tmp);
  {
    auto lease = pool.acquire();
    ASSERT_TRUE((*lease)->execute_batch("CREATE TABLE n (i INTEGER)").has_value());
  }
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 10; ++t) {
    // Each thread captures its own copy of the pool handle, and all copies draw from the same
    // connections.
    threads.emplace_back([copy = pool, &failures] {
      for (int i = 0; i < 5; ++i) {
        auto lease = copy.acquire();
        // A failed acquire and a failed insert both count as failures.
        if (!lease || !(*lease)->execute_batch("INSERT INTO n VALUES (1)")) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // Ten threads competing still never push the pool past its five connections.
  EXPECT_LE(pool.stats().open, 5u);
  auto lease = pool.acquire();
  // 10 threads times 5 inserts give 50 rows.
  EXPECT_EQ(single(**lease, "SELECT count(*) FROM n"), "50");
}

TEST(Connection, KeepsAtMostAHundredPreparedStatements) {
  TempDir tmp;
  auto connection = db::Connection::open(tmp.path() / "c.sqlite");
  ASSERT_TRUE(connection.has_value());
  // 150 distinct texts are prepared, but the cache keeps only 100 of them.
  for (int i = 0; i < 150; ++i) {
    auto statement = connection->prepare("SELECT " + std::to_string(i));
    ASSERT_TRUE(statement.has_value());
  }
  EXPECT_EQ(connection->cached_statements(), 100u);
  // An evicted statement is prepared again; one still held survives its eviction.
  auto held = connection->prepare("SELECT 'held'");
  ASSERT_TRUE(held.has_value());
  // 120 more distinct texts push 'held' out of the cache, yet the statement object the test holds
  // can still be stepped.
  for (int i = 200; i < 320; ++i) ASSERT_TRUE(connection->prepare("SELECT " + std::to_string(i)).has_value());
  auto row = held->step();
  ASSERT_TRUE(row.has_value() && *row);
  EXPECT_EQ(held->column_text(0), "held");
  // "SELECT 0" was evicted long ago, so it is prepared again and still gives the right answer.
  auto again = connection->prepare("SELECT 0");
  ASSERT_TRUE(again.has_value());
  ASSERT_TRUE(again->step().value_or(false));
  EXPECT_EQ(again->column_text(0), "0");
}

}  // namespace
}  // namespace tandrel::test
