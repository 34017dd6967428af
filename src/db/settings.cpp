// Settings commands: the key -> JSON value table the front end keeps its state in.
#include "db/commands.h"
#include "db/db.h"
#include "db/record_values.h"

namespace tandrel::db {

CommandResult get_settings(const CommandContext& ctx, const Json&) {
  auto pool = ctx.db.pool();
  if (!pool) return fail(pool.error());
  auto connection = pool->acquire();
  if (!connection) return fail(connection.error());
  auto statement = (*connection)->prepare("SELECT key, valueJson FROM settings");
  if (!statement) return fail(statement.error());

  // `Json` objects order their members by the bytes of the key, which is the reply's order.
  Json rows = Json::object();
  for (;;) {
    auto row = statement->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    const auto text = statement->column_text(1);
    // Rows written by other tools may hold text that is not JSON: it is answered as a string.
    Json value = Json::parse(text.begin(), text.end(), nullptr, false);
    if (value.is_discarded()) value = std::string(text);
    rows[std::string(statement->column_text(0))] = std::move(value);
  }
  return OrderedJson(rows);
}

CommandResult update_settings(const CommandContext& ctx, const Json& args) {
  auto pool = ctx.db.pool();
  if (!pool) return fail(pool.error());
  const std::string stored = stored_json_text(args.at("value"));
  auto connection = pool->acquire();
  if (!connection) return fail(connection.error());
  auto statement = (*connection)->prepare(
      "INSERT INTO settings (key, valueJson, updatedAt) VALUES (?1, ?2, datetime('now')) "
      "ON CONFLICT(key) DO UPDATE SET valueJson = excluded.valueJson, updatedAt = excluded.updatedAt");
  if (!statement) return fail(statement.error());
  if (auto ok = statement->bind(1, args.at("key").get_ref<const std::string&>()); !ok) return fail(ok.error());
  if (auto ok = statement->bind(2, stored); !ok) return fail(ok.error());
  if (auto ok = statement->run(); !ok) return fail(ok.error());
  return OrderedJson(nullptr);
}

}  // namespace tandrel::db
