// Entity record commands: create_* through insert_json_row; update_* and assign_task take
// their arguments and change nothing.
#include "db/records.h"

#include <array>
#include <cstdint>
#include <limits>
#include <span>

#include "db/commands.h"
#include "db/db.h"
#include "db/record_values.h"

namespace tandrel::db {

namespace {

// How bind_column turns a payload member into a column value; a member of the wrong type counts as
// missing, so {"title": 5} under Text binds the column's fallback text.
enum class Rule {
  Text,        // a JSON string, else `text`
  TextOrNull,  // a JSON string, else NULL
  TextOrNow,   // a JSON string, else the call's now
  JsonText,    // the member's stored JSON text whatever its type; missing: null
  Integer,     // a JSON integer within signed 64 bits, else `number`
  Boolean,     // JSON true/false as 1/0, else `number`
};

// One bound parameter: `key` names the payload member read, `text` is the fallback for Text rules
// and `number` the fallback for Integer and Boolean.
struct Column {
  std::string_view key;
  Rule rule;
  std::string_view text = {};
  std::int64_t number = 0;
};

// Column i of `columns` binds parameter ?(i+2), because ?1 is always the id, so reordering either
// the list or the statement shifts values into the wrong columns.
struct TableSpec {
  const char* statement;
  std::span<const Column> columns;  // after the id, in the statement's order
};

// Nine columns for ?2 through ?10; createdAt and updatedAt both fall back to the call's single
// `now`, so a mission given neither gets equal times.
constexpr std::array kMissionColumns{
    Column{"projectId", Rule::Text},          Column{"title", Rule::Text, "Mission"},
    Column{"userPrompt", Rule::Text},         Column{"summary", Rule::Text},
    Column{"status", Rule::Text, "Draft"},    Column{"riskLevel", Rule::Text, "medium"},
    Column{"finalReport", Rule::TextOrNull},  Column{"createdAt", Rule::TextOrNow},
    Column{"updatedAt", Rule::TextOrNow},
};

// Eighteen columns for ?2 through ?19; the three JsonText members go to the *Json columns whatever
// their JSON type, and a missing one stores the text null.
constexpr std::array kTaskColumns{
    Column{"missionId", Rule::Text},
    Column{"projectId", Rule::Text},
    Column{"title", Rule::Text, "Task"},
    Column{"description", Rule::Text},
    Column{"acceptanceCriteria", Rule::JsonText},
    Column{"type", Rule::Text, "feature"},
    Column{"priority", Rule::Text, "medium"},
    Column{"status", Rule::Text, "Backlog"},
    Column{"assignedAgentId", Rule::TextOrNull},
    Column{"dependencies", Rule::JsonText},
    Column{"relatedFiles", Rule::JsonText},
    Column{"commandPrompt", Rule::TextOrNull},
    Column{"resultSummary", Rule::TextOrNull},
    Column{"errorOutput", Rule::TextOrNull},
    Column{"createdAt", Rule::TextOrNow},
    Column{"updatedAt", Rule::TextOrNow},
    Column{"startedAt", Rule::TextOrNull},
    Column{"completedAt", Rule::TextOrNull},
};

// maxInstances falls back to 1, autoApprove to 0 and enabled to 1.
constexpr std::array kAgentColumns{
    Column{"projectId", Rule::Text},
    Column{"name", Rule::Text, "Agent"},
    Column{"role", Rule::Text, "Builder"},
    Column{"cliType", Rule::Text, "codex"},
    Column{"command", Rule::Text, "codex"},
    Column{"commandTemplate", Rule::Text, "codex exec \"{{prompt}}\""},
    Column{"systemPrompt", Rule::Text},
    Column{"maxInstances", Rule::Integer, {}, 1},
    Column{"autoApprove", Rule::Boolean, {}, 0},
    Column{"enabled", Rule::Boolean, {}, 1},
    Column{"createdAt", Rule::TextOrNow},
    Column{"updatedAt", Rule::TextOrNow},
};

// Exact match only, so "Tasks" gives nullptr; the three specs are function statics built at
// compile time.
const TableSpec* table_spec(std::string_view table) {
  static constexpr TableSpec kMissions{
      "INSERT OR REPLACE INTO missions (id, projectId, title, userPrompt, summary, status, riskLevel, finalReport, "
      "createdAt, updatedAt) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
      kMissionColumns};
  static constexpr TableSpec kTasks{
      "INSERT OR REPLACE INTO tasks (id, missionId, projectId, title, description, acceptanceCriteriaJson, type, "
      "priority, status, assignedAgentId, dependenciesJson, relatedFilesJson, commandPrompt, resultSummary, "
      "errorOutput, createdAt, updatedAt, startedAt, completedAt) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, "
      "?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19)",
      kTaskColumns};
  static constexpr TableSpec kAgents{
      "INSERT OR REPLACE INTO agents (id, projectId, name, role, cliType, command, commandTemplate, systemPrompt, "
      "maxInstances, autoApprove, enabled, createdAt, updatedAt) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, "
      "?11, ?12, ?13)",
      kAgentColumns};
  if (table == "missions") return &kMissions;
  if (table == "tasks") return &kTasks;
  if (table == "agents") return &kAgents;
  return nullptr;
}

// The member named `key`; a payload that is not an object has none.
const Json* member(const Json& payload, std::string_view key) {
  // A non-object payload thus has no members at all: every column takes its fallback and the id is
  // a new one.
  if (!payload.is_object()) return nullptr;
  auto it = payload.find(key);
  return it == payload.end() ? nullptr : &*it;
}

// Binds parameter `index` by the column's rule; `now` is one text shared by every TextOrNow column
// of the row.
Status bind_column(Statement& statement, int index, const Column& column, const Json* value, const std::string& now) {
  const bool is_text = value != nullptr && value->is_string();
  switch (column.rule) {
    case Rule::Text:
      return statement.bind(index, is_text ? value->get_ref<const std::string&>() : std::string(column.text));
    case Rule::TextOrNull:
      if (is_text) return statement.bind(index, value->get_ref<const std::string&>());
      return statement.bind_null(index);
    case Rule::TextOrNow:
      return statement.bind(index, is_text ? value->get_ref<const std::string&>() : now);
    case Rule::JsonText:
      return statement.bind(index, value != nullptr ? stored_json_text(*value) : std::string("null"));
    case Rule::Integer:
      if (value != nullptr && value->is_number_integer() && !value->is_number_unsigned()) {
        return statement.bind(index, value->get<std::int64_t>());
      }
      // Unsigned 9223372036854775807 still fits and binds; 9223372036854775808 does not and takes
      // the fallback instead of turning negative in the cast.
      if (value != nullptr && value->is_number_unsigned() &&
          value->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return statement.bind(index, static_cast<std::int64_t>(value->get<std::uint64_t>()));
      }
      return statement.bind(index, column.number);
    case Rule::Boolean:
      // Only real JSON booleans count; 1 or "true" bind the fallback.
      if (value != nullptr && value->is_boolean()) return statement.bind(index, std::int64_t{value->get<bool>() ? 1 : 0});
      return statement.bind(index, column.number);
  }
  // Reached only for a rule the switch does not handle; every rule listed above returns earlier.
  return statement.bind_null(index);
}

// The row comes from args["payload"] and the answer is the stored id as a JSON string.
CommandResult record(const CommandContext& ctx, std::string_view table, const Json& args) {
  auto id = insert_json_row(ctx.db, table, args.at("payload"));
  if (!id) return fail(id.error());
  return OrderedJson(std::move(*id));
}

}  // namespace

// The pool is fetched and the id and time fixed before the table is checked, so an unknown table
// fails only once the database is ready; a string "id" member is kept, so writing the same id
// again replaces that row.
Result<std::string> insert_json_row(const Db& db, std::string_view table, const Json& payload) {
  auto pool = db.pool();
  if (!pool) return fail(pool.error());
  const Json* given_id = member(payload, "id");
  std::string id = given_id != nullptr && given_id->is_string() ? given_id->get<std::string>() : new_id();
  const std::string now = rfc3339_now();
  const TableSpec* spec = table_spec(table);
  if (spec == nullptr) return fail("Unsupported table");

  auto connection = pool->acquire();
  if (!connection) return fail(connection.error());
  // The lease is held until the row is run, so the statement and its bindings stay on one
  // connection.
  auto statement = (*connection)->prepare(spec->statement);
  if (!statement) return fail(statement.error());
  if (auto ok = statement->bind(1, id); !ok) return fail(ok.error());
  int index = 2;
  for (const auto& column : spec->columns) {
    if (auto ok = bind_column(*statement, index++, column, member(payload, column.key), now); !ok) {
      return fail(ok.error());
    }
  }
  if (auto ok = statement->run(); !ok) return fail(ok.error());
  return id;
}

// The three create commands differ only in the table name passed on.
CommandResult create_task(const CommandContext& ctx, const Json& args) { return record(ctx, "tasks", args); }
CommandResult create_agent(const CommandContext& ctx, const Json& args) { return record(ctx, "agents", args); }
CommandResult create_mission(const CommandContext& ctx, const Json& args) { return record(ctx, "missions", args); }

// These take their arguments and leave every table as it is, also before the database is ready.
CommandResult update_task(const CommandContext&, const Json&) { return OrderedJson(nullptr); }
CommandResult update_agent(const CommandContext&, const Json&) { return OrderedJson(nullptr); }
CommandResult update_mission(const CommandContext&, const Json&) { return OrderedJson(nullptr); }
CommandResult assign_task(const CommandContext&, const Json&) { return OrderedJson(nullptr); }

}  // namespace tandrel::db
