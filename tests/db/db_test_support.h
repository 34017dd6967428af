// Shared helpers of the database tests: reading a database file directly, as another tool would.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "db/sqlite.h"

namespace tandrel::test {

// Opens `file` without the pool, the way an outside tool would look at it.
inline db::Connection open_direct(const std::filesystem::path& file) {
  auto connection = db::Connection::open(file);
  EXPECT_TRUE(connection.has_value()) << connection.error();
  return std::move(*connection);
}

// The data folder's database file held under an exclusive lock, so a host started now cannot
// finish its initialisation until `release()`: its first answers are certain.
class HeldDatabase {
 public:
  explicit HeldDatabase(const std::filesystem::path& data_home)
      : connection_(open_direct_in(data_home / "dev.tandrel.app")) {
    EXPECT_TRUE(connection_
                    .execute_batch("CREATE TABLE unrelated (x TEXT); BEGIN EXCLUSIVE; "
                                   "INSERT INTO unrelated VALUES ('held')")
                    .has_value());
  }
  void release() { EXPECT_TRUE(connection_.execute_batch("COMMIT").has_value()); }

 private:
  static db::Connection open_direct_in(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    return open_direct(folder / "tandrel.sqlite");
  }
  db::Connection connection_;
};

// Every row of `sql`, each column as text ("<null>" for NULL), columns joined by "|".
inline std::vector<std::string> query_rows(db::Connection& connection, const std::string& sql) {
  std::vector<std::string> rows;
  auto statement = connection.prepare(sql);
  EXPECT_TRUE(statement.has_value()) << statement.error();
  if (!statement) return rows;
  const int columns = statement->column_count();
  for (;;) {
    auto row = statement->step();
    EXPECT_TRUE(row.has_value()) << row.error();
    if (!row || !*row) break;
    std::string line;
    for (int c = 0; c < columns; ++c) {
      if (c) line += "|";
      line += statement->column_is_null(c) ? std::string("<null>") : std::string(statement->column_text(c));
    }
    rows.push_back(line);
  }
  return rows;
}

// The schema as `sqlite_schema` records it, one "type name: sql" line per object, by name.
inline std::vector<std::string> schema_of(db::Connection& connection) {
  return query_rows(connection,
                    "SELECT type || ' ' || name || ': ' || coalesce(sql, '') FROM sqlite_schema "
                    "WHERE name NOT LIKE 'sqlite_%' ORDER BY name");
}

}  // namespace tandrel::test
