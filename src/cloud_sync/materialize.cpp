// Bringing the project, mission, task and agent tables up to date with the front end's saved
// workspace state, queueing every record that is new or whose updatedAt changed.
#include <limits>

#include "cloud_sync/cloud_sync.h"
#include "cloud_sync/sql.h"
#include "db/record_values.h"
#include "db/workspace_setting.h"
#include "lib/json_text.h"
#include "lib/ids.h"

namespace tandrel::cloud_sync {

namespace {

// The text rule: a JSON string as it is, else the default (nullopt stands for NULL).
std::optional<std::string> text_or(const Json& object, const char* key, std::optional<std::string> fallback) {
  // Any non-string value, null included, takes the fallback: {"name": null} gives "Project".
  // Callers dereference the result only where they passed a non-null fallback.
  auto it = object.find(key);
  if (it != object.end() && it->is_string()) return it->get<std::string>();
  return fallback;
}

// The list rule: an array as compact JSON text, else "[]".
std::string list_text(const Json& object, const char* key) {
  auto it = object.find(key);
  // An object or string under the key is not stored either; it becomes "[]" like a missing member.
  if (it != object.end() && it->is_array()) return db::stored_json_text(*it);
  return "[]";
}

// The integer rule: a whole number that fits 64 bits signed, else 1.
std::int64_t integer_or_one(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return 1;
  // Parsed non-negative numbers are held as unsigned, so they take the next branch; a negative
  // such as -2 is kept here as it is.
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
  // Unsigned values up to the signed 64-bit maximum are kept; 2^63 and above, fractions like 3.5
  // and strings like "3" all give 1.
  if (it->is_number_unsigned() && it->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(it->get<std::uint64_t>());
  }
  return 1;
}

// Returns 1 or 0 for the integer column; only a JSON boolean is read, so 1 or "true" takes the
// fallback.
std::int64_t bool_or(const Json& object, const char* key, bool fallback) {
  auto it = object.find(key);
  if (it != object.end() && it->is_boolean()) return it->get<bool>() ? 1 : 0;
  return fallback ? 1 : 0;
}

Status enqueue_outbox(const db::Pool& pool, const std::string& project_id, const char* entity_type,
                      const std::string& entity_id, const Json& payload) {
  // Every queued row is an upsert with attempts 0, a fresh id and both times set to now, so each
  // change of the same entity adds its own row carrying the whole element as payload.
  return run_sql(pool,
                 "INSERT INTO outbox (id, project_id, entity_type, entity_id, op, payload, attempts, created_at, "
                 "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 0, ?7, ?7)",
                 {new_uuid(), project_id, std::string(entity_type), entity_id, std::string("upsert"),
                  db::stored_json_text(payload), db::rfc3339_now()});
}

// The element's id when it is an object with a text id of this project (a missing projectId
// means this project); nullopt when the element is skipped.
struct Accepted {
  std::string id;
  std::string project_id;
};
std::optional<Accepted> accept_element(const Json& element, const std::string& project_id) {
  // Non-objects, elements without a text id and elements of another project are skipped; a
  // projectId that is not text, such as null, counts as missing and the element is kept.
  if (!element.is_object()) return std::nullopt;
  auto id = text_or(element, "id", std::nullopt);
  if (!id) return std::nullopt;
  auto owner = text_or(element, "projectId", std::nullopt);
  if (owner && *owner != project_id) return std::nullopt;
  return Accepted{*id, project_id};
}

// Three cases stay apart: a failed query, no row (empty optional), and a row whose updatedAt is
// NULL, which reads as empty text so it still counts as stored.
Result<std::optional<std::string>> stored_updated_at(const db::Pool& pool, const char* sql, const std::string& id) {
  auto rows = query_sql(pool, sql, {id});
  if (!rows) return fail(rows.error());
  if (rows->empty()) return std::optional<std::string>{};
  return std::optional<std::string>{(*rows)[0][0].value_or("")};
}

// How the snapshot's updatedAt stands to the stored one, compared as instants: <0 when the
// stored row is newer (a change applied from the service since), 0 when the same, >0 when the
// snapshot is newer.
int snapshot_age(const std::string& snapshot_time, const std::optional<std::string>& stored_time) {
  return compare_times(snapshot_time, stored_time.value_or(""));
}

Status materialize_project(const db::Pool& pool, const Json& project, const std::string& id, const std::string& path) {
  const auto name = *text_or(project, "name", "Project");
  const auto framework = *text_or(project, "framework", "unknown");
  const auto package_manager = *text_or(project, "packageManager", "unknown");
  // createdAt and updatedAt default to the current time, and lastOpenedAt then defaults to the
  // resolved updatedAt.
  const auto created_at = *text_or(project, "createdAt", db::rfc3339_now());
  const auto updated_at = *text_or(project, "updatedAt", db::rfc3339_now());
  const auto last_opened_at = *text_or(project, "lastOpenedAt", updated_at);

  // The row with this id, else the row with this path (the folder opened under a new id):
  // never both, as the update would give both the same id.
  auto rows = query_sql(pool,
                        "SELECT rowid, remote_id, updatedAt, id FROM projects WHERE id = ?1 OR path = ?2 "
                        "ORDER BY (id = ?1) DESC LIMIT 1",
                        {id, path});
  if (!rows) return fail(rows.error());
  bool changed;
  // A new row takes the project id as its remote_id and starts with an empty sync_cursor.
  if (rows->empty()) {
    changed = true;
    auto ok = run_sql(pool,
                      "INSERT INTO projects (id, name, path, framework, packageManager, createdAt, updatedAt, "
                      "lastOpenedAt, remote_id, sync_cursor) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, '')",
                      {id, name, path, framework, package_manager, created_at, updated_at, last_opened_at, id});
    if (!ok) return ok;
  } else {
    const auto& row = (*rows)[0];
    // row[2] is the found row's updatedAt; a NULL there compares as empty text.
    const int age = snapshot_age(updated_at, row[2]);
    // The query orders an id match first, so false here means the row was matched only by path,
    // under a different id.
    const bool same_project = row[3] && *row[3] == id;
    if (age < 0 && same_project) return {};  // a newer change from the service is kept, not undone
    // A path-only match is rewritten even when its time is older, and is queued because its id
    // changes; with the same id, equal times rewrite the row without queueing.
    changed = age != 0 || !same_project;
    // COALESCE keeps an existing remote_id: a row found by path with remote_id r1 keeps r1 after
    // its id changes, while a NULL one takes the new id.
    const std::string remote = row[1] ? *row[1] : id;
    auto ok = run_sql(pool,
                      "UPDATE projects SET id = ?1, name = ?2, framework = ?3, packageManager = ?4, createdAt = ?5, "
                      "updatedAt = ?6, lastOpenedAt = ?7, remote_id = COALESCE(remote_id, ?8) WHERE rowid = ?9",
                      {id, name, framework, package_manager, created_at, updated_at, last_opened_at, remote,
                       std::stoll(row[0].value_or("0"))});
    if (!ok) return ok;
  }
  if (changed) return enqueue_outbox(pool, id, "project", id, project);
  return {};
}

Status materialize_missions(const db::Pool& pool, const Json& missions, const std::string& project_id) {
  for (const auto& element : missions) {
    auto accepted = accept_element(element, project_id);
    if (!accepted) continue;
    // Without updatedAt the snapshot time is taken fresh on each pass, so it compares newer than
    // the time an earlier pass stored and the mission is rewritten and queued again.
    const auto updated_at = *text_or(element, "updatedAt", db::rfc3339_now());
    auto stored = stored_updated_at(pool, "SELECT updatedAt FROM missions WHERE id = ?1 LIMIT 1", accepted->id);
    if (!stored) return fail(stored.error());
    const auto title = *text_or(element, "title", "Mission");
    const auto user_prompt = *text_or(element, "userPrompt", "");
    const auto summary = *text_or(element, "summary", "");
    const auto status = *text_or(element, "status", "Draft");
    const auto risk = *text_or(element, "riskLevel", "medium");
    // finalReport is the one nullable mission column: absent or non-text becomes NULL on insert
    // and on update.
    const auto report = text_or(element, "finalReport", std::nullopt);
    bool changed;
    Status ok;
    // Only an insert writes createdAt; an update leaves the stored one alone.
    if (!*stored) {
      changed = true;
      const auto created_at = *text_or(element, "createdAt", db::rfc3339_now());
      ok = run_sql(pool,
                   "INSERT INTO missions (id, projectId, title, userPrompt, summary, status, riskLevel, finalReport, "
                   "createdAt, updatedAt) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
                   {accepted->id, accepted->project_id, title, user_prompt, summary, status, risk, sql_text(report),
                    created_at, updated_at});
    } else {
      const int age = snapshot_age(updated_at, *stored);
      if (age < 0) continue;  // a newer change from the service is kept, not undone
      // Equal times still rewrite the row but queue nothing, so an edit that keeps its updatedAt
      // reaches the table and not the outbox.
      changed = age > 0;
      ok = run_sql(pool,
                   "UPDATE missions SET projectId = ?1, title = ?2, userPrompt = ?3, summary = ?4, status = ?5, "
                   "riskLevel = ?6, finalReport = ?7, updatedAt = ?8 WHERE id = ?9",
                   {accepted->project_id, title, user_prompt, summary, status, risk, sql_text(report), updated_at,
                    accepted->id});
    }
    if (!ok) return ok;
    if (changed) {
      if (auto queued = enqueue_outbox(pool, project_id, "mission", accepted->id, element); !queued) return queued;
    }
  }
  return {};
}

Status materialize_tasks(const db::Pool& pool, const Json& tasks, const std::string& project_id) {
  for (const auto& element : tasks) {
    auto accepted = accept_element(element, project_id);
    if (!accepted) continue;
    const auto updated_at = *text_or(element, "updatedAt", db::rfc3339_now());
    auto stored = stored_updated_at(pool, "SELECT updatedAt FROM tasks WHERE id = ?1 LIMIT 1", accepted->id);
    if (!stored) return fail(stored.error());
    // One column list feeds both statements: the insert puts the id before it as ?1, the update
    // puts it last as ?18, so its order must match both column lists.
    const std::vector<SqlValue> columns{
        *text_or(element, "missionId", ""),
        accepted->project_id,
        *text_or(element, "title", "Task"),
        *text_or(element, "description", ""),
        list_text(element, "acceptanceCriteria"),
        *text_or(element, "type", "feature"),
        *text_or(element, "priority", "medium"),
        *text_or(element, "status", "Backlog"),
        sql_text(text_or(element, "assignedAgentId", std::nullopt)),
        list_text(element, "dependencies"),
        list_text(element, "relatedFiles"),
        *text_or(element, "commandPrompt", ""),
        sql_text(text_or(element, "resultSummary", std::nullopt)),
        sql_text(text_or(element, "errorOutput", std::nullopt)),
    };
    // startedAt and completedAt go in on every write, so a snapshot that drops them sets the
    // stored times back to NULL.
    const SqlValue started = sql_text(text_or(element, "startedAt", std::nullopt));
    const SqlValue completed = sql_text(text_or(element, "completedAt", std::nullopt));
    bool changed;
    Status ok;
    if (!*stored) {
      changed = true;
      std::vector<SqlValue> params{accepted->id};
      params.insert(params.end(), columns.begin(), columns.end());
      params.push_back(*text_or(element, "createdAt", db::rfc3339_now()));
      params.push_back(updated_at);
      params.push_back(started);
      params.push_back(completed);
      ok = run_sql(pool,
                   "INSERT INTO tasks (id, missionId, projectId, title, description, acceptanceCriteriaJson, type, "
                   "priority, status, assignedAgentId, dependenciesJson, relatedFilesJson, commandPrompt, "
                   "resultSummary, errorOutput, createdAt, updatedAt, startedAt, completedAt) VALUES (?1, ?2, ?3, "
                   "?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19)",
                   params);
    } else {
      const int age = snapshot_age(updated_at, *stored);
      if (age < 0) continue;  // a newer change from the service is kept, not undone
      changed = age > 0;
      std::vector<SqlValue> params = columns;
      params.push_back(updated_at);
      params.push_back(started);
      params.push_back(completed);
      params.push_back(accepted->id);
      ok = run_sql(pool,
                   "UPDATE tasks SET missionId = ?1, projectId = ?2, title = ?3, description = ?4, "
                   "acceptanceCriteriaJson = ?5, type = ?6, priority = ?7, status = ?8, assignedAgentId = ?9, "
                   "dependenciesJson = ?10, relatedFilesJson = ?11, commandPrompt = ?12, resultSummary = ?13, "
                   "errorOutput = ?14, updatedAt = ?15, startedAt = ?16, completedAt = ?17 WHERE id = ?18",
                   params);
    }
    if (!ok) return ok;
    if (changed) {
      if (auto queued = enqueue_outbox(pool, project_id, "task", accepted->id, element); !queued) return queued;
    }
  }
  return {};
}

Status materialize_agents(const db::Pool& pool, const Json& agents, const std::string& project_id) {
  for (const auto& element : agents) {
    auto accepted = accept_element(element, project_id);
    if (!accepted) continue;
    // Agents are only ever inserted: once a row with the id exists, later edits in the snapshot
    // reach neither the table nor the outbox from here.
    auto found = query_sql(pool, "SELECT id FROM agents WHERE id = ?1 LIMIT 1", {accepted->id});
    if (!found) return fail(found.error());
    if (!found->empty()) continue;  // an existing agent is never rewritten or queued again
    const std::string now = db::rfc3339_now();
    // createdAt and updatedAt both take ?12, the same current time; maxInstances, autoApprove and
    // enabled go in as integers.
    auto ok = run_sql(
        pool,
        "INSERT INTO agents (id, projectId, name, role, cliType, command, commandTemplate, systemPrompt, maxInstances, "
        "autoApprove, enabled, createdAt, updatedAt) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?12)",
        {accepted->id, accepted->project_id, *text_or(element, "name", "Agent"), *text_or(element, "role", "Builder"),
         *text_or(element, "cliType", "codex"), *text_or(element, "command", "codex"),
         *text_or(element, "commandTemplate", "codex exec \"{{prompt}}\""), *text_or(element, "systemPrompt", ""),
         integer_or_one(element, "maxInstances"), bool_or(element, "autoApprove", false),
         bool_or(element, "enabled", true), now});
    if (!ok) return ok;
    if (auto queued = enqueue_outbox(pool, project_id, "agent", accepted->id, element); !queued) return queued;
  }
  return {};
}

}  // namespace

// A missing row is success with no value; text that does not parse is an error.
Result<std::optional<Json>> workspace_state(const db::Pool& pool) {
  auto text = db::read_setting_text(pool, "workspaceState");
  if (!text) return fail(text.error());
  if (!*text) return std::optional<Json>{};
  auto value = parse_stored_json_text(**text);
  if (!value) return fail(std::move(value.error()));
  return std::optional<Json>{std::move(*value)};
}

// Only string entries are compared; a snapshot without an object settings holding an array of ids
// enables nothing.
bool sync_enabled_for_project(const Json& snapshot, const std::string& project_id) {
  if (!snapshot.is_object()) return false;
  auto settings = snapshot.find("settings");
  if (settings == snapshot.end() || !settings->is_object()) return false;
  auto ids = settings->find("cloudSyncEnabledProjectIds");
  if (ids == settings->end() || !ids->is_array()) return false;
  for (const auto& id : *ids) {
    if (id.is_string() && id.get_ref<const std::string&>() == project_id) return true;
  }
  return false;
}

// The project is written first, then missions, tasks and agents in that order; a missing or
// non-array list is skipped, and the first failure ends the pass.
Status materialize_workspace_state(const db::Pool& pool) {
  auto state = workspace_state(pool);
  if (!state) return fail(state.error());
  // No saved state, or one that is not an object, is success with nothing written.
  if (!*state || !(*state)->is_object()) return {};
  const Json& snapshot = **state;
  auto project = snapshot.find("project");
  if (project == snapshot.end() || !project->is_object()) return {};
  auto id = text_or(*project, "id", std::nullopt);
  // A missing project object is not an error, but a project without a text id is.
  if (!id) return fail("workspaceState.project.id is missing");
  // Sync is checked before the path, so a missing path fails only for a project whose sync is on.
  if (!sync_enabled_for_project(snapshot, *id)) return {};
  auto path = text_or(*project, "path", std::nullopt);
  if (!path) return fail("workspaceState.project.path is missing");

  if (auto ok = materialize_project(pool, *project, *id, *path); !ok) return ok;
  for (const auto& [member, step] :
       {std::pair{"missions", &materialize_missions}, std::pair{"tasks", &materialize_tasks},
        std::pair{"agents", &materialize_agents}}) {
    auto list = snapshot.find(member);
    if (list == snapshot.end() || !list->is_array()) continue;
    if (auto ok = step(pool, *list, *id); !ok) return ok;
  }
  return {};
}

}  // namespace tandrel::cloud_sync
