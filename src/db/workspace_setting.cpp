/*
 * Reads front-end settings from the database through the pool. read_setting_text takes a
 * connection, runs one keyed query and copies the `valueJson` column out. workspace_setting_text
 * reads the `workspaceState` row with it, parses the stored text and walks to `settings.{member}`.
 * Only the query's own failures become errors; anything the stored JSON lacks gives nullopt.
 */
#include "db/workspace_setting.h"

#include "lib/json.h"
#include "lib/json_text.h"
#include "lib/text.h"

namespace tandrel::db {

Result<std::optional<std::string>> read_setting_text(const Pool& pool, std::string_view key) {
  auto connection = pool.acquire();
  if (!connection) return fail(connection.error());
  auto statement = (*connection)->prepare("SELECT valueJson FROM settings WHERE key = ?1");
  if (!statement) return fail(statement.error());
  if (auto ok = statement->bind(1, key); !ok) return fail(ok.error());
  auto row = statement->step();
  if (!row) return fail(row.error());
  // A step that yields no row means no setting of that key, which is nullopt rather than an error.
  if (!*row) return std::optional<std::string>{};
  // The column's view belongs to the statement's current row, so it is copied before the statement
  // is reset.
  return std::optional<std::string>{std::string(statement->column_text(0))};
}

Result<std::optional<std::string>> workspace_setting_text(const Pool& pool, std::string_view member) {
  auto text = read_setting_text(pool, "workspaceState");
  if (!text) return fail(text.error());
  if (!*text) return std::optional<std::string>{};
  const auto parsed = parse_stored_json_text(**text);
  // Stored text that does not parse, or is not an object, is treated like a missing setting.
  if (!parsed || !parsed->is_object()) return std::optional<std::string>{};
  const Json& value = *parsed;
  auto settings = value.find("settings");
  if (settings == value.end() || !settings->is_object()) return std::optional<std::string>{};
  auto found = settings->find(std::string(member));
  if (found == settings->end() || !found->is_string()) return std::optional<std::string>{};
  // For example "  dark \n" gives "dark", while "   " trims to empty and gives nullopt below.
  const auto trimmed = trim_space(found->get_ref<const std::string&>());
  if (trimmed.empty()) return std::optional<std::string>{};
  return std::optional<std::string>{std::string(trimmed)};
}

}  // namespace tandrel::db
