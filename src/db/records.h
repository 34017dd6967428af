// Recording a mission, task or agent straight from a JSON object: each column takes the
// member of its name by the column's rule, or the column's default.
#pragma once

#include <string>
#include <string_view>

#include "lib/json.h"
#include "lib/result.h"

namespace tandrel {
class Db;
}

namespace tandrel::db {

// Writes (INSERT OR REPLACE) one row of "missions", "tasks" or "agents" and answers its id.
// Any other table name fails with "Unsupported table".
Result<std::string> insert_json_row(const Db& db, std::string_view table, const Json& payload);

}  // namespace tandrel::db
