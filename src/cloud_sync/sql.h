// One statement at a time on the pool: the sync's statements each commit by themselves.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "db/pool.h"
#include "lib/result.h"

namespace tandrel::cloud_sync {

// A bound parameter: NULL, text or an integer.
using SqlValue = std::variant<std::monostate, std::string, std::int64_t>;
inline SqlValue sql_text(const std::optional<std::string>& v) { return v ? SqlValue(*v) : SqlValue(); }

// A row read back: each column as text, or nullopt for NULL.
using SqlRow = std::vector<std::optional<std::string>>;

Status run_sql(const db::Pool& pool, const std::string& sql, const std::vector<SqlValue>& params);
Result<std::vector<SqlRow>> query_sql(const db::Pool& pool, const std::string& sql,
                                      const std::vector<SqlValue>& params);

}  // namespace tandrel::cloud_sync
