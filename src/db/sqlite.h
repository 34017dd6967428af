// A thin RAII layer over the SQLite C API: one connection with its prepared-statement cache,
// and statements that bind, step and read columns. Every failure is the engine's code and
// message in the form the user sees.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "lib/result.h"

namespace tandrel::db {

// "error returned from database: (code: {}) {}" with the engine's extended result code.
std::string database_error_text(int code, std::string_view message);
std::string database_error_text(sqlite3* handle);

// What every connection is given when it opens.
struct ConnectionSettings {
  bool foreign_keys = true;
  std::chrono::milliseconds busy_timeout{5000};
  std::size_t statement_cache_capacity = 100;
};

// A prepared statement owned by a connection's cache. Finalised when the last holder lets go,
// which may be after the cache evicted it.
class PreparedStatement {
 public:
  explicit PreparedStatement(sqlite3_stmt* stmt) : stmt_(stmt) {}
  ~PreparedStatement() { sqlite3_finalize(stmt_); }
  PreparedStatement(const PreparedStatement&) = delete;
  PreparedStatement& operator=(const PreparedStatement&) = delete;
  sqlite3_stmt* get() const { return stmt_; }

 private:
  sqlite3_stmt* stmt_;
};

// One use of a prepared statement: bind, step, read. Resets the statement and clears its
// bindings when it goes, so the cached statement is clean for the next use.
class Statement {
 public:
  Statement(sqlite3* handle, std::shared_ptr<PreparedStatement> prepared)
      : handle_(handle), prepared_(std::move(prepared)) {}
  ~Statement();
  Statement(Statement&& other) noexcept = default;
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;

  // Parameters are numbered from 1. Text is copied by the engine.
  Status bind(int index, std::string_view text);
  // Text bound without a copy: it must stay unchanged until the statement is done.
  Status bind_unowned(int index, std::string_view text);
  Status bind(int index, std::int64_t value);
  Status bind_null(int index);

  // Advances: true when a row is ready, false when the statement is done.
  Result<bool> step();
  // Steps to the end, ignoring rows.
  Status run();

  // Columns of the current row, numbered from 0. A NULL reads as the empty text.
  std::string_view column_text(int column) const;
  std::int64_t column_int(int column) const;
  bool column_is_null(int column) const;
  int column_count() const { return sqlite3_column_count(prepared_->get()); }
  std::string_view column_name(int column) const { return sqlite3_column_name(prepared_->get(), column); }

 private:
  Status check(int rc) const;
  sqlite3* handle_;
  std::shared_ptr<PreparedStatement> prepared_;
};

class Connection {
 public:
  // Opens read-write, creating the file when missing, then applies `settings`.
  static Result<Connection> open(const std::filesystem::path& file, const ConnectionSettings& settings = {});

  Connection(Connection&&) noexcept = default;
  Connection& operator=(Connection&&) noexcept = default;
  Connection(const Connection&) = delete;
  ~Connection();

  // Runs a script of one or more statements, stopping at the first failure.
  Status execute_batch(const std::string& sql);

  // The statement for `sql`, from the cache when it was prepared before.
  Result<Statement> prepare(const std::string& sql);

  // A cheap round trip through the engine; false when the connection is no longer usable.
  bool ping();

  // False while a transaction is open (so a connection that leaked one is not reused).
  bool in_autocommit() const { return sqlite3_get_autocommit(handle_.get()) != 0; }

  std::size_t cached_statements() const { return cache_.size(); }
  sqlite3* handle() const { return handle_.get(); }

 private:
  struct Close {
    void operator()(sqlite3* h) const { sqlite3_close_v2(h); }
  };
  using Cached = std::list<std::pair<std::string, std::shared_ptr<PreparedStatement>>>;

  Connection(sqlite3* handle, std::size_t capacity) : handle_(handle), capacity_(capacity) {}

  // Statements go before the handle: members are destroyed in reverse order.
  std::unique_ptr<sqlite3, Close> handle_;
  std::size_t capacity_;
  Cached lru_;  // most recently used first
  std::unordered_map<std::string, Cached::iterator> cache_;
};

}  // namespace tandrel::db
