/*
 * Wraps the SQLite C API with error texts, a Statement that binds, steps and reads columns, and a
 * Connection that opens the file, runs batches and keeps an LRU cache of prepared statements.
 * Connection::prepare reuses a cached PreparedStatement or prepares a new one, and the Statement
 * resets and clears it when it goes, so a cached statement starts clean for its next user.
 */
#include "db/sqlite.h"

#include "lib/fill.h"

namespace tandrel::db {

// Code 1 with message "m" gives "error returned from database: (code: 1) m".
std::string database_error_text(int code, std::string_view message) {
  return fill("error returned from database: {}", fill("(code: {}) {}", code, message));
}

std::string database_error_text(sqlite3* handle) {
  return database_error_text(sqlite3_extended_errcode(handle), sqlite3_errmsg(handle));
}

// ---- Statement ---------------------------------------------------------------------------

Statement::~Statement() {
  if (!prepared_) return;
  sqlite3_reset(prepared_->get());
  sqlite3_clear_bindings(prepared_->get());
}

// The text is read from the handle, so this must follow the failing call before another call
// replaces the message.
Status Statement::check(int rc) const {
  if (rc == SQLITE_OK) return {};
  return fail(database_error_text(handle_));
}

Status Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the text, so the caller's buffer may go away after the
  // call.
  return check(sqlite3_bind_text64(prepared_->get(), index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Status Statement::bind_unowned(int index, std::string_view text) {
  // SQLITE_STATIC copies nothing: the text must stay alive until the binding is cleared, which the
  // Statement's destructor does.
  return check(sqlite3_bind_text64(prepared_->get(), index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8));
}

Status Statement::bind(int index, std::int64_t value) {
  return check(sqlite3_bind_int64(prepared_->get(), index, value));
}

Status Statement::bind_null(int index) { return check(sqlite3_bind_null(prepared_->get(), index)); }

Result<bool> Statement::step() {
  const int rc = sqlite3_step(prepared_->get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(database_error_text(handle_));
}

Status Statement::run() {
  // Steps until SQLITE_DONE, discarding rows, so a statement that returns rows still runs to its
  // end.
  for (;;) {
    auto row = step();
    if (!row) return fail(row.error());
    if (!*row) return {};
  }
}

std::string_view Statement::column_text(int column) const {
  const auto* text = sqlite3_column_text(prepared_->get(), column);
  // NULL reads as an empty view, like an empty string; column_is_null tells them apart.
  if (text == nullptr) return {};
  const int size = sqlite3_column_bytes(prepared_->get(), column);
  return {reinterpret_cast<const char*>(text), static_cast<std::size_t>(size)};
}

std::int64_t Statement::column_int(int column) const { return sqlite3_column_int64(prepared_->get(), column); }

bool Statement::column_is_null(int column) const {
  return sqlite3_column_type(prepared_->get(), column) == SQLITE_NULL;
}

// ---- Connection --------------------------------------------------------------------------

Result<Connection> Connection::open(const std::filesystem::path& file, const ConnectionSettings& settings) {
  sqlite3* raw = nullptr;
  // NOMUTEX drops SQLite's own per-connection locking; the pool lends each connection to one
  // caller at a time.
  const int rc = sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                 nullptr);
  if (rc != SQLITE_OK) {
    // The handle, when there is one, carries the reason; it must be closed all the same.
    std::string message = raw ? database_error_text(raw) : database_error_text(rc, sqlite3_errstr(rc));
    sqlite3_close_v2(raw);
    return fail(std::move(message));
  }
  Connection connection(raw, settings.statement_cache_capacity);
  sqlite3_extended_result_codes(raw, 1);
  if (sqlite3_busy_timeout(raw, static_cast<int>(settings.busy_timeout.count())) != SQLITE_OK) {
    return fail(database_error_text(raw));
  }
  if (settings.foreign_keys) {
    if (auto ok = connection.execute_batch("PRAGMA foreign_keys = ON"); !ok) return fail(ok.error());
  }
  return connection;
}

Connection::~Connection() {
  // Cached statements are finalised before the handle closes (close_v2 would wait for them).
  cache_.clear();
  lru_.clear();
}

Status Connection::execute_batch(const std::string& sql) {
  if (sqlite3_exec(handle_.get(), sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    return fail(database_error_text(handle_.get()));
  }
  return {};
}

Result<Statement> Connection::prepare(const std::string& sql) {
  if (auto it = cache_.find(sql); it != cache_.end()) {
    // A hit moves its entry to the front, so lru_.back() is the least recently prepared.
    lru_.splice(lru_.begin(), lru_, it->second);
    return Statement(handle_.get(), it->second->second);
  }
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v3(handle_.get(), sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &raw,
                         nullptr) != SQLITE_OK) {
    return fail(database_error_text(handle_.get()));
  }
  auto prepared = std::make_shared<PreparedStatement>(raw);
  if (capacity_ == 0) return Statement(handle_.get(), std::move(prepared));
  // At capacity the back entry leaves the cache; a Statement still sharing it keeps it alive.
  if (cache_.size() >= capacity_) {
    cache_.erase(lru_.back().first);
    lru_.pop_back();
  }
  lru_.emplace_front(sql, prepared);
  cache_.emplace(sql, lru_.begin());
  return Statement(handle_.get(), std::move(prepared));
}

bool Connection::ping() {
  auto statement = prepare("SELECT 1");
  if (!statement) return false;
  auto row = statement->step();
  return row && *row;
}

}  // namespace tandrel::db
