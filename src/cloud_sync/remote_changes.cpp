// Applying the service's own changes to existing project, mission and task rows; a task whose
// status the remote change overrides gets a conflict record, resolved for the remote value.
#include <date/date.h>

#include <chrono>
#include <sstream>

#include "cloud_sync/cloud_sync.h"
#include "cloud_sync/sql.h"
#include "db/record_values.h"
#include "lib/ids.h"

namespace tandrel::cloud_sync {

namespace {

// A value counts only when the key is present and holds a string. A number, object or null under
// the key gives nullopt, the same as a missing key.
std::optional<std::string> string_member(const Json& payload, const char* key) {
  auto it = payload.find(key);
  if (it != payload.end() && it->is_string()) return it->get<std::string>();
  return std::nullopt;
}

// The first key wins only if it holds a string. For example, a mission title is read from "title"
// and falls back to "name" otherwise.
std::optional<std::string> first_string(const Json& payload, const char* key, const char* otherwise) {
  if (auto v = string_member(payload, key)) return v;
  return string_member(payload, otherwise);
}

using Instant = std::chrono::sys_time<std::chrono::nanoseconds>;

std::optional<Instant> parse_rfc3339(const std::string& text) {
  // RFC 3339 allows "Z" or a numeric offset, and "T" or "t" between date and time.
  std::string s = text;
  // Only position 10 is checked because a YYYY-MM-DD date takes exactly ten characters. That makes
  // position 10 the date–time separator.
  if (s.size() > 10 && (s[10] == 't')) s[10] = 'T';
  // A trailing Z or z becomes +00:00 so that the %Ez offset field below can read it.
  if (!s.empty() && (s.back() == 'Z' || s.back() == 'z')) {
    s.pop_back();
    s += "+00:00";
  }
  std::istringstream in(s);
  Instant when;
  in >> date::parse("%FT%T%Ez", when);
  if (in.fail()) return std::nullopt;
  // peek sets eof once all the input has been consumed. Any leftover characters reject the text,
  // which sends compare_times to its plain string comparison.
  in.peek();
  if (!in.eof()) return std::nullopt;
  return when;
}

// A non-object payload or a delete op is skipped without error. Every other op only updates a row
// that already exists.
Status apply_one(const db::Pool& pool, const std::string& project_id, const RemoteChange& change) {
  if (!change.payload.is_object()) return {};
  if (change.op == "delete") return {};
  std::string kind = change.entity_type;
  while (!kind.empty() && kind.back() == 's') kind.pop_back();
  if (kind != "task" && kind != "project" && kind != "mission") return {};
  const Json& payload = change.payload;
  // Without an updatedAt, the current time is used, so such a change almost always counts as newer
  // than the local row.
  const std::string remote_time = string_member(payload, "updatedAt").value_or(db::rfc3339_now());

  // Project changes are keyed by the project the push was for, not by the change's own entity_id.
  const std::string key = kind == "project" ? project_id : change.entity_id;
  const char* lookup = kind == "task"      ? "SELECT updatedAt, status FROM tasks WHERE id = ?1 LIMIT 1"
                       : kind == "mission" ? "SELECT updatedAt FROM missions WHERE id = ?1 LIMIT 1"
                                           : "SELECT updatedAt FROM projects WHERE id = ?1 LIMIT 1";
  auto rows = query_sql(pool, lookup, {key});
  if (!rows) return fail(rows.error());
  // When no local row exists, no comparison is made, and the UPDATE below matches nothing.
  if (!rows->empty()) {
    const auto& row = (*rows)[0];
    // Equal times give 0, so a tie applies the remote change.
    if (compare_times(remote_time, row[0].value_or("")) < 0) return {};  // the local row is newer
    if (kind == "task") {
      const auto remote_status = string_member(payload, "status");
      const std::string local_status = row[1].value_or("");
      // A conflict is recorded only when the remote change carries a status that differs from the
      // local one. It is stored as already resolved in favour of the remote value, with one
      // timestamp for all three times.
      if (remote_status && *remote_status != local_status) {
        const std::string now = db::rfc3339_now();
        auto ok = run_sql(pool,
                          "INSERT INTO cloud_conflicts (id, project_id, entity_type, entity_id, field, local_value, "
                          "remote_value, resolved_value, status, created_at, updated_at, resolved_at) VALUES (?1, ?2, "
                          "?3, ?4, ?5, ?6, ?7, ?8, 'resolved', ?9, ?9, ?9)",
                          {new_uuid(), project_id, std::string("task"), change.entity_id, std::string("status"),
                           local_status, *remote_status, *remote_status, now});
        if (!ok) return ok;
      }
    }
  }
  if (kind == "task") {
    // COALESCE keeps a stored field when the payload lacks a string for it. assignedAgentId is not
    // wrapped this way, so whatever sql_text gives for it replaces the stored value.
    return run_sql(pool,
                   "UPDATE tasks SET title = COALESCE(?1, title), description = COALESCE(?2, description), status = "
                   "COALESCE(?3, status), assignedAgentId = ?4, updatedAt = ?5 WHERE id = ?6",
                   {sql_text(string_member(payload, "title")), sql_text(first_string(payload, "description", "instructions")),
                    sql_text(string_member(payload, "status")), sql_text(string_member(payload, "assignedAgentId")),
                    remote_time, key});
  }
  if (kind == "mission") {
    return run_sql(pool,
                   "UPDATE missions SET title = COALESCE(?1, title), userPrompt = COALESCE(?2, userPrompt), summary = "
                   "COALESCE(?3, summary), status = COALESCE(?4, status), updatedAt = ?5 WHERE id = ?6",
                   {sql_text(first_string(payload, "title", "name")), sql_text(first_string(payload, "userPrompt", "goal")),
                    sql_text(string_member(payload, "summary")), sql_text(string_member(payload, "status")), remote_time,
                    key});
  }
  return run_sql(pool,
                 "UPDATE projects SET name = COALESCE(?1, name), framework = COALESCE(?2, framework), packageManager = "
                 "COALESCE(?3, packageManager), updatedAt = ?4 WHERE id = ?5",
                 {sql_text(string_member(payload, "name")), sql_text(string_member(payload, "framework")),
                  sql_text(string_member(payload, "packageManager")), remote_time, key});
}

}  // namespace

// When both texts parse, they are compared as instants, so offsets count: 12:00+02:00 equals
// 10:00Z. Otherwise the raw strings are compared byte by byte.
int compare_times(const std::string& a, const std::string& b) {
  const auto ta = parse_rfc3339(a);
  const auto tb = parse_rfc3339(b);
  if (ta && tb) return *ta < *tb ? -1 : (*tb < *ta ? 1 : 0);
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

// Changes are applied in order. The first failure is returned, and the changes after it are not
// applied.
Status apply_remote_changes(const db::Pool& pool, const std::string& project_id,
                            const std::vector<RemoteChange>& changes) {
  for (const auto& change : changes) {
    if (auto ok = apply_one(pool, project_id, change); !ok) return ok;
  }
  return {};
}

}  // namespace tandrel::cloud_sync
