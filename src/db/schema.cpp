/*
 * Reads the SQL scripts carried in the executable and applies them through a pool connection.
 * apply_base_schema runs 001_init.sql and then creates schema_migrations; builtin_migrations
 * parses the other NNN_name.sql files, keeps version 2 and above and sorts them; run_migrations
 * applies each version not yet recorded inside its own IMMEDIATE transaction. apply_base_schema
 * has to run first, so the table run_migrations reads exists.
 */
#include "db/schema.h"

#include <algorithm>
#include <charconv>

#include "lib/embedded.h"
#include "lib/fill.h"

namespace tandrel::db {

namespace {

constexpr const char* kBaseScriptFile = "001_init.sql";

constexpr const char* kCreateSchemaMigrations =
    "CREATE TABLE IF NOT EXISTS schema_migrations ("
    "version INTEGER PRIMARY KEY, "
    "name TEXT NOT NULL, "
    "applied_at TEXT NOT NULL DEFAULT (datetime('now')))";

// "002_cloud_sync.sql" -> {2, "cloud_sync"}; false for names of another shape.
bool parse_migration_name(std::string_view file, std::int64_t& version, std::string& name) {
  constexpr std::string_view kExtension = ".sql";
  if (!file.ends_with(kExtension)) return false;
  file.remove_suffix(kExtension.size());
  // The first underscore splits, so "003_add_index.sql" gives {3, "add_index"}.
  const auto underscore = file.find('_');
  if (underscore == std::string_view::npos || underscore == 0) return false;
  const auto digits = file.substr(0, underscore);
  // All digits must be consumed, so "2a_x.sql" fails; leading zeros are allowed ("007_x" gives 7).
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), version);
  if (ec != std::errc() || end != digits.data() + digits.size()) return false;
  name = std::string(file.substr(underscore + 1));
  return !name.empty();
}

}  // namespace

Result<std::string> base_script() {
  const auto* file = find_embedded(embedded::migrations(), kBaseScriptFile);
  if (file == nullptr) return fail("the base schema script is missing from this build");
  auto text = embedded_contents(*file);
  if (!text) return fail("the base schema script could not be read");
  return *text;
}

Result<std::vector<Migration>> builtin_migrations() {
  std::vector<Migration> out;
  for (const auto& file : embedded::migrations()) {
    Migration m;
    // Files that do not parse, and version 1 or lower, are skipped, so 001_init.sql is never also
    // run as a migration.
    if (!parse_migration_name(file.path, m.version, m.name) || m.version < 2) continue;
    auto text = embedded_contents(file);
    if (!text) return fail(fill("the migration script {} could not be read", file.path));
    m.sql = std::move(*text);
    out.push_back(std::move(m));
  }
  // Sorted by version only; of two files with one version, the one sorted first is applied and the
  // other is then skipped as already recorded.
  std::sort(out.begin(), out.end(), [](const Migration& a, const Migration& b) { return a.version < b.version; });
  return out;
}

Status apply_base_schema(const Pool& pool) {
  auto script = base_script();
  if (!script) return fail(script.error());
  auto connection = pool.acquire();
  if (!connection) return fail(connection.error());
  // A failure in the base script stops before schema_migrations is created.
  if (auto ok = (*connection)->execute_batch(*script); !ok) return ok;
  return (*connection)->execute_batch(kCreateSchemaMigrations);
}

Status run_migrations(const Pool& pool, std::span<const Migration> migrations) {
  auto lease = pool.acquire();
  if (!lease) return fail(lease.error());
  Connection& connection = **lease;
  // step answers true when a row with this version exists.
  auto recorded_already = [&connection](std::int64_t version) -> Result<bool> {
    auto query = connection.prepare("SELECT version FROM schema_migrations WHERE version = ?1");
    if (!query) return fail(query.error());
    if (auto ok = query->bind(1, version); !ok) return fail(ok.error());
    return query->step();
  };
  for (const auto& migration : migrations) {
    auto applied = recorded_already(migration.version);
    if (!applied) return fail(applied.error());
    if (*applied) continue;
    // IMMEDIATE takes the write lock up front; a second process that started at the same
    // moment waits for it and then finds the record, instead of failing half-way.
    if (auto ok = connection.execute_batch("BEGIN IMMEDIATE"); !ok) return ok;
    applied = recorded_already(migration.version);
    // A failed check and an already recorded version both end the transaction first; only a failed
    // check then returns.
    if (!applied || *applied) {
      (void)connection.execute_batch("ROLLBACK");
      if (!applied) return fail(applied.error());
      continue;
    }
    auto roll_back = [&connection] { (void)connection.execute_batch("ROLLBACK"); };
    if (auto ok = connection.execute_batch(migration.sql); !ok) {
      auto message = fill("migration {} ({}) failed: {}", migration.version, migration.name, ok.error());
      roll_back();
      return fail(std::move(message));
    }
    Status recorded = [&]() -> Status {
      auto insert = connection.prepare("INSERT INTO schema_migrations (version, name) VALUES (?1, ?2)");
      if (!insert) return fail(insert.error());
      if (auto ok = insert->bind(1, migration.version); !ok) return ok;
      if (auto ok = insert->bind(2, migration.name); !ok) return ok;
      return insert->run();
    }();
    if (!recorded) {
      roll_back();
      return recorded;
    }
    // A failed COMMIT still leaves the transaction to undo, so it is rolled back and the next
    // start retries this version.
    if (auto ok = connection.execute_batch("COMMIT"); !ok) {
      roll_back();
      return ok;
    }
  }
  return {};
}

}  // namespace tandrel::db
