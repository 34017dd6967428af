// The schema: the base script run at every start and the numbered migrations, each applied
// once and recorded in `schema_migrations`. Both come from the migrations/ folder carried in
// the executable: 001_init.sql is the base script, every later NNN_name.sql a migration.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "db/pool.h"
#include "lib/result.h"

namespace tandrel::db {

struct Migration {
  std::int64_t version;
  std::string name;
  std::string sql;
};

// The base script's text.
Result<std::string> base_script();

// The carried migrations in ascending version order.
Result<std::vector<Migration>> builtin_migrations();

// Runs the base script as one batch, then makes sure `schema_migrations` exists.
Status apply_base_schema(const Pool& pool);

// Applies each migration not yet recorded. A migration's statements and its record commit
// together, so a failure part-way leaves the file as it was and the next start tries again.
//   "migration {} ({}) failed: {}"  version, name, the engine's text
Status run_migrations(const Pool& pool, std::span<const Migration> migrations);

}  // namespace tandrel::db
