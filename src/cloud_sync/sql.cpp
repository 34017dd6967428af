/*
 * Runs one SQL statement on a connection taken from the pool, binding the parameters by position.
 * run_sql reports only success or failure, while query_sql collects every result row. bind_all
 * maps each SqlValue alternative to the matching bind call. query_sql steps the statement until no
 * row is left and reads each column as text, or nullopt for NULL.
 */
#include "cloud_sync/sql.h"

namespace tandrel::cloud_sync {

namespace {

Status bind_all(db::Statement& statement, const std::vector<SqlValue>& params) {
  for (std::size_t i = 0; i < params.size(); ++i) {
    // Statement parameters are numbered from 1, so params[0] binds to 1 and params[2] to 3.
    const int index = static_cast<int>(i) + 1;
    Status ok;
    if (const auto* text = std::get_if<std::string>(&params[i])) {
      ok = statement.bind(index, std::string_view(*text));
    } else if (const auto* number = std::get_if<std::int64_t>(&params[i])) {
      ok = statement.bind(index, *number);
    } else {
      ok = statement.bind_null(index);
    }
    // The first bind that fails stops the loop and its status is returned; later parameters stay
    // unbound.
    if (!ok) return ok;
  }
  return {};
}

}  // namespace

Status run_sql(const db::Pool& pool, const std::string& sql, const std::vector<SqlValue>& params) {
  auto connection = pool.acquire();
  if (!connection) return fail(connection.error());
  auto statement = (*connection)->prepare(sql);
  if (!statement) return fail(statement.error());
  if (auto ok = bind_all(*statement, params); !ok) return ok;
  return statement->run();
}

Result<std::vector<SqlRow>> query_sql(const db::Pool& pool, const std::string& sql,
                                      const std::vector<SqlValue>& params) {
  auto connection = pool.acquire();
  if (!connection) return fail(connection.error());
  auto statement = (*connection)->prepare(sql);
  if (!statement) return fail(statement.error());
  // bind_all yields a Status, so its error is rewrapped with fail to fit the Result return type.
  if (auto ok = bind_all(*statement, params); !ok) return fail(ok.error());
  std::vector<SqlRow> rows;
  for (;;) {
    auto more = statement->step();
    // A step error discards the rows already collected; the caller gets only the error.
    if (!more) return fail(more.error());
    // A false value means the statement has no rows left, which is the only normal way out of the
    // loop.
    if (!*more) break;
    SqlRow row;
    for (int c = 0; c < statement->column_count(); ++c) {
      // Every non-NULL column is copied as text whatever its stored type, so an integer comes back
      // as its digits.
      if (statement->column_is_null(c)) row.emplace_back(std::nullopt);
      else row.emplace_back(std::string(statement->column_text(c)));
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace tandrel::cloud_sync
