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
