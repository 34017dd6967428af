// Front-end settings that the native side reads: members of the `settings` object inside the
// value of the `workspaceState` row.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "db/pool.h"
#include "lib/result.h"

namespace tandrel::db {

// The `valueJson` text of one settings row; nullopt when the row is absent. A failing query
// gives the database's text.
Result<std::optional<std::string>> read_setting_text(const Pool& pool, std::string_view key);

// `settings.{member}` of the stored workspace state when it is a string that is not blank,
// trimmed; nullopt when the row is missing, is not JSON, or has no usable member. Only a
// failing query is an error.
Result<std::optional<std::string>> workspace_setting_text(const Pool& pool, std::string_view member);

}  // namespace tandrel::db
