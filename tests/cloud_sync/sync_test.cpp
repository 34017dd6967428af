// Cloud sync against a real SQLite file and a local stand-in of the sync service on 127.0.0.1.
#include <gtest/gtest.h>
#include <httplib.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <condition_variable>
#include <cstdlib>
#include <thread>

#include "cloud_sync/cloud_sync.h"
#include "cloud_sync/sql.h"
#include "db/db.h"
#include "db/record_values.h"
#include "lib/runtime.h"
#include "platform/credentials.h"
#include "support/host_client.h"
#include "support/temp_dir.h"

namespace tandrel {
namespace {

using cloud_sync::query_sql;
using cloud_sync::run_sql;
using test::TempDir;

// Sets an environment variable for one test and puts the old value back afterwards.
class ScopedEnv {
 public:
  // Keeps the previous value only when the variable was set, so the destructor can tell "restore"
  // from "unset". A null value unsets the variable for the scope instead of setting it to empty.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) setenv(name, value, 1);
    else unsetenv(name);
  }
  // Puts the environment back as it was before construction: the saved text if there was one,
  // otherwise the variable is removed again.
  ~ScopedEnv() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }

 private:
  // Not owned: the pointer is kept as given, so the name must outlive the object. Every caller
  // here passes a string literal.
  const char* name_;
  // Empty means the variable did not exist when the scope began.
  std::optional<std::string> old_;
};

// Each test gets a fresh temporary folder with its own database and runtime. Members initialise in
// declaration order, so the folder and runtime exist before the pool opens against them.
class Database : public ::testing::Test {
 protected:
  TempDir folder;
  Runtime runtime;
  // The opened database lives in the test's temporary folder, so tests never share rows.
  db::Pool pool = *db::open_database(folder.path(), runtime);

  // Writes the whole workspace snapshot under one settings key. The upsert makes repeated calls in
  // one test replace the previous snapshot rather than fail on the existing key.
  void save_state(const Json& state) {
    ASSERT_TRUE(run_sql(pool,
                        "INSERT INTO settings (key, valueJson, updatedAt) VALUES ('workspaceState', ?1, 'x') ON "
                        "CONFLICT(key) DO UPDATE SET valueJson = excluded.valueJson",
                        {state.dump()}));
  }
  // Runs a query with no parameters and hands back every row; the result is dereferenced directly,
  // so the query is expected to succeed.
  std::vector<cloud_sync::SqlRow> rows(const std::string& sql) { return *query_sql(pool, sql, {}); }
  // One sync pass, waited for.
  Status sync_once() {
    // Spawns the coroutine on the runtime's executor and blocks on the future, so the call returns
    // only after the whole pass has finished, with the pass's status.
    return asio::co_spawn(runtime.executor(), cloud_sync::sync_once(pool), asio::use_future).get();
  }
  // Reduces a query to the first column of its first row as text, so expectations can be plain
  // string comparisons.
  std::string one(const std::string& sql) {
    auto r = rows(sql);
    // No rows and an SQL NULL both come back as "<null>", which keeps the two distinguishable from
    // an empty string.
    return r.empty() || !r[0][0] ? "<null>" : *r[0][0];
  }
};

// Builds the smallest snapshot materialisation accepts: one project p1, cloud sync enabled for p1
// by string id, and empty mission, task and agent arrays. Callers pass a different project object
// to vary id, path or time.
Json snapshot(Json project = {{"id", "p1"}, {"path", "/work/p1"}, {"name", "P"}, {"updatedAt", "2026-01-01T00:00:00.000Z"}}) {
  return {{"project", project},
          {"settings", {{"cloudSyncEnabledProjectIds", {"p1"}}}},
          {"missions", Json::array()},
          {"tasks", Json::array()},
          {"agents", Json::array()}};
}

// Shares the database fixture; the separate name only groups the materialisation tests.
class Materialize : public Database {};

// The cases run in order against one database, each replacing the saved snapshot, so the project
// count is cumulative. Only the last case enables p1, so the count stays 0 until it reaches 1.
TEST_F(Materialize, WritesOnlyEnabledProjects) {
  struct Case {
    const char* label;
    Json state;
    std::string error;
    int projects;
  };
  Json numbers = snapshot();
  // A numeric id never matches the string id "p1", so this snapshot counts as not enabled rather
  // than as an error.
  numbers["settings"]["cloudSyncEnabledProjectIds"] = {1};
  Json off = snapshot();
  off["settings"]["cloudSyncEnabledProjectIds"] = Json::array();
  // Built from the disabled snapshot: the missing id is still reported, so the id check happens
  // before the enabled check.
  Json no_id = off;
  no_id["project"].erase("id");
  Json no_path = snapshot();
  no_path["project"].erase("path");
  const std::vector<Case> cases{
      {"no project open", {{"project", nullptr}}, "", 0},
      {"not enabled", off, "", 0},
      {"ids as numbers", numbers, "", 0},
      {"id missing even when sync is off", no_id, "workspaceState.project.id is missing", 0},
      {"path missing", no_path, "workspaceState.project.path is missing", 0},
      {"enabled", snapshot(), "", 1},
  };
  for (const auto& c : cases) {
    save_state(c.state);
    auto ok = cloud_sync::materialize_workspace_state(pool);
    // Success compares as an empty string, so each case states either no error or the exact
    // message.
    EXPECT_EQ(ok ? std::string() : ok.error(), c.error) << c.label;
    EXPECT_EQ(one("SELECT COUNT(*) FROM projects"), std::to_string(c.projects)) << c.label;
  }
  // SQLite's || gives NULL if any part is NULL, so a non-null result proves every column is set.
  // "p1||P" traces to remote_id "p1" (the local id), sync_cursor empty text, and name "P".
  EXPECT_EQ(one("SELECT remote_id || '|' || sync_cursor || '|' || name FROM projects"), "p1||P");
}

// Rows are queued in a fixed order: the project first, then missions, tasks and agents, each in
// array order. Rows that cannot be read are skipped without failing the pass.
TEST_F(Materialize, QueuesNewAndChangedRecordsInOrder) {
  Json state = snapshot();
  const std::string t = "2026-01-01T00:00:00.000Z";
  // m1 has no projectId and m2 names p1; both are queued, so a missing projectId is filled from
  // the snapshot's project.
  state["missions"] = {{{"id", "m1"}, {"updatedAt", t}}, {{"id", "m2"}, {"projectId", "p1"}, {"updatedAt", t}}};
  // t4 belongs to another project, the fifth entry has a numeric id, and the last is not an
  // object. The expected order shows none of the three is queued.
  state["tasks"] = {{{"id", "t1"}, {"status", "Running"}, {"updatedAt", t}, {"acceptanceCriteria", {"a", 1}}},
                    {{"id", "t2"}, {"updatedAt", t}},
                    {{"id", "t3"}, {"updatedAt", t}},
                    {{"id", "t4"}, {"projectId", "other"}},
                    {{"id", 5}},
                    "not an object"};
  state["agents"] = Json::array();
  // Six agents share name "A"; only the fields set below differ, which tests how odd values are
  // coerced.
  for (int i = 0; i < 6; ++i) state["agents"].push_back({{"id", "a" + std::to_string(i)}, {"name", "A"}});
  state["agents"][0]["maxInstances"] = 3;
  // 2.0 is a floating-point number; the expected list shows it falls back to the default of 1, as
  // the string "3" does. The integers 3 and -2 are kept as given.
  state["agents"][1]["maxInstances"] = 2.0;
  state["agents"][2]["maxInstances"] = "3";
  state["agents"][3]["maxInstances"] = -2;
  // A string where a boolean is expected becomes 0; the expected list shows autoApprove defaults
  // to 0 and enabled to 1 for every agent.
  state["agents"][4]["autoApprove"] = "yes";
  save_state(state);
  ASSERT_TRUE(cloud_sync::materialize_workspace_state(pool));
  // Rows queued in one pass can share a created_at, so rowid breaks ties in insertion order.
  auto queued = rows("SELECT entity_type, entity_id FROM outbox ORDER BY created_at, rowid");
  std::vector<std::string> order;
  for (const auto& r : queued) order.push_back(*r[0] + ":" + *r[1]);
  EXPECT_EQ(order, (std::vector<std::string>{"project:p1", "mission:m1", "mission:m2", "task:t1", "task:t2", "task:t3",
                                             "agent:a0", "agent:a1", "agent:a2", "agent:a3", "agent:a4", "agent:a5"}));
  // The criteria array is stored as JSON text and the missing dependencies as "[]". commandPrompt
  // is empty text, and projectId is taken from the snapshot's project because t1 has none.
  EXPECT_EQ(one("SELECT acceptanceCriteriaJson || '|' || dependenciesJson || '|' || commandPrompt || '|' || projectId "
                "FROM tasks WHERE id = 't1'"),
            "[\"a\",1]|[]||p1");
  EXPECT_EQ(one("SELECT group_concat(maxInstances || ':' || autoApprove || ':' || enabled, ',') FROM "
                "(SELECT * FROM agents ORDER BY id)"),
            "3:0:1,1:0:1,1:0:1,-2:0:1,1:0:1,1:0:1");
  // The task of another project is not written at all, not only left unqueued.
  EXPECT_EQ(one("SELECT COUNT(*) FROM tasks WHERE id = 't4'"), "0");

  // The same snapshot again queues nothing.
  ASSERT_TRUE(cloud_sync::materialize_workspace_state(pool));
  // Unchanged rows queue nothing; the count stays at the 12 of the first pass.
  EXPECT_EQ(one("SELECT COUNT(*) FROM outbox"), "12");

  // A status change alone rewrites the row but queues nothing; with a new updatedAt it is queued.
  state["tasks"][0]["status"] = "Complete";
  // The expectation below shows the agent row keeps "A", so this rename is not written.
  state["agents"][0]["name"] = "Renamed";
  save_state(state);
  ASSERT_TRUE(cloud_sync::materialize_workspace_state(pool));
  EXPECT_EQ(one("SELECT status FROM tasks WHERE id = 't1'"), "Complete");
  EXPECT_EQ(one("SELECT COUNT(*) FROM outbox"), "12");
  EXPECT_EQ(one("SELECT name FROM agents WHERE id = 'a0'"), "A");
  state["tasks"][0]["updatedAt"] = "2026-01-02T00:00:00.000Z";
  save_state(state);
  ASSERT_TRUE(cloud_sync::materialize_workspace_state(pool));
  // Only the newer updatedAt causes a queued change: 12 becomes 13.
  EXPECT_EQ(one("SELECT COUNT(*) FROM outbox"), "13");
  // The newest row is picked by created_at, then rowid. Its payload carries the current status and
  // the criteria as a JSON array, not as stored text.
  const Json payload = Json::parse(one("SELECT payload FROM outbox ORDER BY created_at DESC, rowid DESC LIMIT 1"));
  EXPECT_EQ(payload["status"], "Complete");
  EXPECT_EQ(payload["acceptanceCriteria"], (Json{"a", 1}));
}

// The same folder reopened under a new project id must keep the remote id and cursor it already
// had.
TEST_F(Materialize, AFolderOpenedUnderANewIdKeepsItsRemoteIdentity) {
  save_state(snapshot());
  ASSERT_TRUE(cloud_sync::materialize_workspace_state(pool));
  // Gives the existing row a remote identity to see whether it survives the change of id.
  ASSERT_TRUE(run_sql(pool, "UPDATE projects SET remote_id = 'r-9', sync_cursor = 'c-1'", {}));
  // This project object has no name; the expected row shows "Project" is used in its place.
  Json reopened = snapshot({{"id", "p2"}, {"path", "/work/p1"}, {"updatedAt", "2026-02-01T00:00:00Z"}});
  reopened["settings"]["cloudSyncEnabledProjectIds"] = {"p2"};
  save_state(reopened);
  ASSERT_TRUE(cloud_sync::materialize_workspace_state(pool));
  // One row remains, now with id p2, still at /work/p1 with r-9 and c-1: the row was found by its
  // path and its id rewritten.
  EXPECT_EQ(one("SELECT id || '|' || remote_id || '|' || sync_cursor || '|' || path || '|' || name FROM projects"),
            "p2|r-9|c-1|/work/p1|Project");
}

// Seeds one project, task and mission, all with updatedAt 09:00Z. Remote times in the tests are
// judged against that time.
class RemoteChanges : public Database {
 protected:
  // Runs after the pool exists, so these rows sit in each test's fresh database.
  void SetUp() override {
    ASSERT_TRUE(run_sql(pool,
                        "INSERT INTO projects (id, name, path, framework, packageManager, createdAt, updatedAt, "
                        "lastOpenedAt) VALUES ('p1', 'P', '/p', 'x', 'npm', 't', '2026-01-01T09:00:00Z', 't')",
                        {}));
    ASSERT_TRUE(run_sql(pool,
                        "INSERT INTO tasks (id, missionId, projectId, title, description, acceptanceCriteriaJson, type, "
                        "priority, status, assignedAgentId, dependenciesJson, relatedFilesJson, commandPrompt, createdAt, "
                        "updatedAt) VALUES ('t1', 'm1', 'p1', 'Title', 'Desc', '[]', 'feature', 'medium', 'Running', "
                        "'agent-1', '[]', '[]', '', 't', '2026-01-01T09:00:00Z')",
                        {}));
    ASSERT_TRUE(run_sql(pool,
                        "INSERT INTO missions (id, projectId, title, userPrompt, summary, status, riskLevel, createdAt, "
                        "updatedAt) VALUES ('m1', 'p1', 'M', 'U', 'S', 'Ready', 'medium', 't', '2026-01-01T09:00:00Z')",
                        {}));
  }
  // Wraps a single change in a one-element batch, always for project p1.
  Status apply(const std::string& type, const std::string& id, const std::string& op, const Json& payload) {
    return cloud_sync::apply_remote_changes(pool, "p1", {{type, id, op, payload}});
  }
};

// A remote status newer than the local row replaces it and leaves a conflict row that is already
// resolved.
TEST_F(RemoteChanges, NewerRemoteStatusWinsWithAResolvedConflict) {
  // The entity type is given in the plural "tasks"; the other tests use "task", so both forms
  // reach the task table.
  ASSERT_TRUE(apply("tasks", "t1", "upsert", {{"status", "Complete"}, {"updatedAt", "2026-01-01T10:00:00Z"}}));
  // assignedAgentId comes back NULL after this upsert, while the title the payload did not mention
  // is unchanged.
  EXPECT_EQ(one("SELECT status || '|' || updatedAt || '|' || ifnull(assignedAgentId, 'none') || '|' || title FROM tasks"),
            "Complete|2026-01-01T10:00:00Z|none|Title");
  // The conflict row keeps both sides and the chosen value, marked resolved. The last field is 1
  // because created_at equals resolved_at, so it was resolved the moment it was recorded.
  EXPECT_EQ(one("SELECT field || '|' || local_value || '|' || remote_value || '|' || resolved_value || '|' || status || "
                "'|' || (created_at = resolved_at) FROM cloud_conflicts"),
            "status|Running|Complete|Complete|resolved|1");
}

// The cases share one database and run in order, so later expectations build on earlier ones.
// "delete is ignored" still expects T2, which the "equal time applies" case wrote.
TEST_F(RemoteChanges, TimesAndKindsDecideWhatIsApplied) {
  struct Case {
    const char* label;
    std::string type, id, op;
    Json payload;
    std::string query, want;
  };
  // Times are compared as instants: 10:00+02:00 is 08:00Z, earlier than 09:00Z, so it loses even
  // though it sorts later as text. An equal time is applied.
  const std::vector<Case> cases{
      {"earlier remote time", "task", "t1", "upsert", {{"status", "Failed"}, {"updatedAt", "2026-01-01T08:00:00Z"}},
       "SELECT status FROM tasks", "Running"},
      {"earlier as an instant though later as text", "task", "t1", "upsert",
       {{"status", "Failed"}, {"updatedAt", "2026-01-01T10:00:00+02:00"}}, "SELECT status FROM tasks", "Running"},
      {"equal time applies", "task", "t1", "upsert", {{"title", "T2"}, {"updatedAt", "2026-01-01T09:00:00Z"}},
       "SELECT title || '|' || status FROM tasks", "T2|Running"},
      {"delete is ignored", "task", "t1", "delete", {{"title", "gone"}, {"updatedAt", "2027-01-01T00:00:00Z"}},
       "SELECT title FROM tasks", "T2"},
      {"agents are ignored", "agent", "t1", "upsert", {{"title", "x"}}, "SELECT title FROM tasks", "T2"},
      {"kind is case-sensitive", "Task", "t1", "upsert", {{"title", "x"}}, "SELECT title FROM tasks", "T2"},
      {"payload must be an object", "task", "t1", "upsert", Json::array(), "SELECT title FROM tasks", "T2"},
      {"instructions stand in for description", "task", "t1", "upsert",
       {{"instructions", "Do it"}, {"updatedAt", "2026-01-01T11:00:00Z"}}, "SELECT description FROM tasks", "Do it"},
      {"no task row: nothing", "task", "nope", "upsert", {{"status", "Failed"}}, "SELECT COUNT(*) FROM cloud_conflicts", "0"},
      {"mission name and goal", "missions", "m1", "upsert",
       {{"name", "Named"}, {"goal", "Goal"}, {"updatedAt", "2026-01-01T10:00:00Z"}},
       "SELECT title || '|' || userPrompt || '|' || summary FROM missions", "Named|Goal|S"},
      {"project change uses the given id", "project", "whatever", "upsert",
       {{"name", "Renamed"}, {"updatedAt", "2026-01-01T10:00:00Z"}}, "SELECT name || '|' || framework FROM projects",
       "Renamed|x"},
      {"text fallback for unreadable times", "task", "t1", "upsert", {{"title", "T3"}, {"updatedAt", "zzz"}},
       "SELECT title FROM tasks", "T3"},
  };
  // A rejected change still returns success; only the row contents show whether it was applied.
  for (const auto& c : cases) {
    ASSERT_TRUE(apply(c.type, c.id, c.op, c.payload)) << c.label;
    EXPECT_EQ(one(c.query), c.want) << c.label;
  }
  // -1 means the first time is earlier: 10:00+02:00 is 08:00Z, before 09:00Z.
  EXPECT_EQ(cloud_sync::compare_times("2026-01-01T10:00:00+02:00", "2026-01-01T09:00:00Z"), -1);
  // Fractional zero seconds and +00:00 against Z compare equal, so parsing, not text, decides.
  EXPECT_EQ(cloud_sync::compare_times("2026-01-01T09:00:00.000+00:00", "2026-01-01T09:00:00Z"), 0);
}

// The maker's sync endpoint with answers a test sets per call.
class FakeSync {
 public:
  // Serves the sync route and the identity route on a free loopback port and records every
  // request. Answers are queued by the test and used one per sync request.
  FakeSync() {
    // The regex captures the project id segment of the path, so tests can see which id a push was
    // addressed to.
    server_.Post(R"(/v1/projects/([^/]+)/sync)", [this](const httplib::Request& q, httplib::Response& r) {
      std::unique_lock lock(mutex_);
      // The request is recorded before any waiting, so a stalled request already counts as seen.
      seen_.push_back({q.matches[1], q.get_header_value("Authorization"), q.body});
      // The count goes up before the waits and down after them. Two requests can only both be
      // counted if they overlap, which is what most_in_flight_ measures.
      ++in_flight_;
      most_in_flight_ = std::max(most_in_flight_, in_flight_);
      // A stalled service holds the request until the test lets it go; a slow one takes a
      // moment per request, long enough for a second pass to overlap if passes could.
      cv_.wait(lock, [this] { return !stalled_ || stopping_; });
      // Slowness ends early only when the server is stopping, so teardown does not wait out the
      // 200 ms.
      if (slow_) cv_.wait_for(lock, std::chrono::milliseconds(200), [this] { return stopping_; });
      --in_flight_;
      // Answers are used first-in first-out; with none queued the reply is 200 with an empty
      // object.
      auto [status, body] = answers_.empty() ? std::pair{200, std::string("{}")} : answers_.front();
      if (!answers_.empty()) answers_.erase(answers_.begin());
      r.status = status;
      r.set_content(body, "application/json");
    });
    // Answers every identity check with the status and body last set through me(), recording "me"
    // in place of a path id.
    server_.Get("/v1/auth/me", [this](const httplib::Request& q, httplib::Response& r) {
      std::lock_guard lock(mutex_);
      seen_.push_back({"me", q.get_header_value("Authorization"), ""});
      r.status = me_status_;
      r.set_content(me_body_, "application/json");
    });
    // The client keeps connections for reuse; a short keep-alive lets the stand-in stop at once.
    server_.set_keep_alive_timeout(1);
    // Binding to any port on loopback lets tests run side by side without fixed ports.
    port_ = server_.bind_to_any_port("127.0.0.1");
    // listen_after_bind blocks, so it runs on its own thread; the loop below waits until the
    // server accepts requests before the constructor returns.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Sets stopping_ under the lock and wakes every handler first, so stalled or slow requests
  // return before the server stops and the thread is joined.
  ~FakeSync() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    cv_.notify_all();
    server_.stop();
    thread_.join();
  }
  // Turning the stall off wakes waiting handlers so held requests are answered.
  void stall(bool on) {
    {
      std::lock_guard lock(mutex_);
      stalled_ = on;
    }
    cv_.notify_all();
  }
  // Nothing waits on this flag, so there is nothing to wake; it affects only requests that arrive
  // after the change.
  void slow(bool on) {
    std::lock_guard lock(mutex_);
    slow_ = on;
  }
  int most_in_flight() {
    std::lock_guard lock(mutex_);
    return most_in_flight_;
  }
  // Ends in a slash, so callers append paths such as "v1/..." without one.
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  // Queues one reply for the next sync request that finds no earlier queued reply.
  void answer(int status, std::string body) {
    std::lock_guard lock(mutex_);
    answers_.emplace_back(status, std::move(body));
  }
  // Replaces, rather than queues, the reply every later identity check gets.
  void me(int status, std::string body) {
    std::lock_guard lock(mutex_);
    me_status_ = status;
    me_body_ = std::move(body);
  }
  // path_id is the captured project id, or "me" for identity checks.
  struct Seen {
    std::string path_id, authorization, body;
  };
  // Returns a copy taken under the lock, so the caller can read it while requests keep arriving.
  std::vector<Seen> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::pair<int, std::string>> answers_;
  std::vector<Seen> seen_;
  int me_status_ = 200;
  std::string me_body_ = "{}";
  std::condition_variable cv_;
  bool stalled_ = false;
  bool slow_ = false;
  bool stopping_ = false;
  int in_flight_ = 0;
  int most_in_flight_ = 0;
};

// Members are built in order: the service, then the key variable (with spaces that the header
// shows trimmed), then an unset base. The base guard saved the value from before the test, so its
// destructor restores that value even though SetUp changes the variable.
class Push : public Database {
 protected:
  FakeSync service;
  ScopedEnv key{"CORVANE_API_KEY", " sync-key "};
  ScopedEnv base{"CORVANE_API_BASE", nullptr};

  void SetUp() override {
    // The base gets one more trailing slash. Requests still arrive on the /v1 routes, so the
    // client joins the base and path without doubling the slash.
    setenv("CORVANE_API_BASE", (service.base() + "/").c_str(), 1);
    // A second project exists so a remote id can be held by a row other than the one being synced.
    ASSERT_TRUE(run_sql(pool,
                        "INSERT INTO projects (id, name, path, framework, packageManager, createdAt, updatedAt, "
                        "lastOpenedAt) VALUES ('p1', 'P', '/p', 'x', 'npm', 't', 't', 't'), "
                        "('p2', 'Q', '/q', 'x', 'npm', 't', 't', 't')",
                        {}));
  }
  // Inserts one queued task change, with entity id "e-" plus the row id. created is used for both
  // created_at and updated_at; a missing next time is passed as SQL NULL through sql_text.
  void queue(const std::string& id, const std::string& payload, const std::string& created,
             std::optional<std::string> next = std::nullopt, std::int64_t attempts = 0, std::string project = "p1") {
    ASSERT_TRUE(run_sql(pool,
                        "INSERT INTO outbox (id, project_id, entity_type, entity_id, op, payload, attempts, "
                        "next_attempt_at, created_at, updated_at) VALUES (?1, ?2, 'task', ?3, 'upsert', ?4, ?5, ?6, ?7, ?7)",
                        {id, project, "e-" + id, payload, attempts, cloud_sync::sql_text(next), created}));
  }
};

// o1 is sent first because its created_at is earlier. The reply's projectId and cursor then
// redirect the next push and are stored on the project.
TEST_F(Push, AcceptedRowsAreDeletedAndTheReplyRecorded) {
  queue("o1", R"({"b":1,"a":2})", "2026-01-01T00:00:01+00:00");
  queue("o2", "not json", "2026-01-01T00:00:02+00:00");
  service.answer(200, R"({"projectId": "remote-p1", "cursor": "cur-7", "changes": []})");
  service.answer(200, "this is not json");
  ASSERT_TRUE(sync_once());
  auto seen = service.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].path_id, "p1");
  EXPECT_EQ(seen[0].authorization, "Bearer sync-key");
  // The payload was stored as text with keys b, a. It arrives as a parsed object with keys a, b,
  // so stored payloads are parsed and serialised again rather than passed through.
  EXPECT_EQ(seen[0].body,
            R"({"changes":[{"outboxId":"o1","entityType":"task","entityId":"e-o1","op":"upsert","payload":{"a":2,"b":1}}]})");
  // A payload that is not JSON is sent as null rather than failing the push.
  EXPECT_EQ(Json::parse(seen[1].body)["changes"][0]["payload"], nullptr);
  EXPECT_EQ(seen[1].path_id, "remote-p1");  // addressed by the remote id from the first reply
  EXPECT_EQ(one("SELECT COUNT(*) FROM outbox"), "0");
  EXPECT_EQ(one("SELECT remote_id || '|' || sync_cursor FROM projects WHERE id = 'p1'"), "remote-p1|cur-7");
  // The cursor from the reply is what is kept as the last sync setting, stored as a JSON string.
  EXPECT_EQ(one("SELECT valueJson FROM settings WHERE key = 'cloudSyncLastSyncAt'"), "\"cur-7\"");
  // A successful pass stores JSON null, not a missing row.
  EXPECT_EQ(one("SELECT valueJson FROM settings WHERE key = 'cloudSyncLastError'"), "null");
}

TEST_F(Push, FailedRowsAreRescheduledWithDoublingDelays) {
  // Each pair is attempts and expected seconds: 10 × 2^attempts, capped at 40960, which is 10 ×
  // 2^12. So 3 gives 80, and 40 stays at the cap.
  const std::vector<std::pair<std::int64_t, std::int64_t>> delays{{0, 10}, {1, 20}, {3, 80}, {12, 40960}, {40, 40960}};
  for (const auto& [attempts, seconds] : delays) EXPECT_EQ(cloud_sync::retry_delay_seconds(attempts), seconds);

  // o1 has three attempts behind it, and "later" is the oldest row but not due until far in the
  // future. The two queued answers therefore go to o1 (500) and o2 (404).
  queue("o1", "{}", "2026-01-01T00:00:01+00:00", std::nullopt, 3);
  queue("o2", "{}", "2026-01-01T00:00:02+00:00");
  queue("later", "{}", "2026-01-01T00:00:00+00:00", "2999-01-01T00:00:00+00:00");
  service.answer(500, "");
  service.answer(404, "no such project");
  const auto before = std::chrono::system_clock::now();
  ASSERT_TRUE(sync_once());
  EXPECT_EQ(service.seen().size(), 2u) << "a row due later is not sent";
  auto o1 = rows("SELECT attempts, last_error, next_attempt_at FROM outbox WHERE id = 'o1'")[0];
  // The failure raises attempts from 3 to 4, but the delay checked below is the one for 3
  // attempts, 80 s.
  EXPECT_EQ(*o1[0], "4");
  // The body is appended after the reason phrase even when empty, leaving a trailing ": ".
  EXPECT_EQ(*o1[1], "HTTP 500 Internal Server Error: ");
  // Both times use the same RFC 3339 text format, so comparing strings compares instants. The
  // window runs from before the pass plus 80 s to after it plus 81 s.
  EXPECT_GE(*o1[2], db::rfc3339_text(before + std::chrono::seconds(80)));
  EXPECT_LE(*o1[2], db::rfc3339_text(std::chrono::system_clock::now() + std::chrono::seconds(81)));
  EXPECT_EQ(one("SELECT last_error FROM outbox WHERE id = 'o2'"), "HTTP 404 Not Found: no such project");
  // The setting holds the last failure of the pass, o2's 404.
  EXPECT_EQ(one("SELECT valueJson FROM settings WHERE key = 'cloudSyncLastError'"),
            "\"HTTP 404 Not Found: no such project\"");
}

// Rows o0 to o50 get created seconds 00 to 50. One pass sends the 50 oldest, leaving o50.
TEST_F(Push, SendsAtMostFiftyOldestRowsAndNothingWithoutAKey) {
  for (int i = 0; i < 51; ++i) {
    char created[64];
    std::snprintf(created, sizeof created, "2026-01-01T00:00:%02d+00:00", i);
    queue("o" + std::to_string(i), "{}", created);
  }
  // No usable key, nothing sent: a key holding a line break is no key, wherever it comes from.
  // The store is this test's own (a private Secret Service), so every case runs.
  auto& store = system_credential_store();
  // In each case, either the variable or the stored key is unusable. A line break cannot sit
  // inside one header value, so such a key counts as no key.
  const struct {
    const char* label;
    const char* env;
    std::optional<std::string> stored;
  } no_key_cases[] = {
      {"blank variable, nothing stored", "   ", std::nullopt},
      {"variable with a line break", "sync-key\r\nX-Evil: 1", std::nullopt},
      {"stored key with a line break", nullptr, "sync-key\nX-Evil: 1"},
      {"blank stored key", "", " "},
  };
  // Each iteration deletes the stored key and then stores the case's value, so cases never see
  // each other's entries.
  for (const auto& c : no_key_cases) {
    // The guard ends with the iteration and puts back the fixture's " sync-key ", which the final
    // pass after the loop uses.
    ScopedEnv no_key("CORVANE_API_KEY", c.env);
    ASSERT_TRUE(store.delete_secret(cloud_sync::kKeyService, cloud_sync::kKeyAccount)) << c.label;
    if (c.stored) {
      ASSERT_TRUE(store.store_secret(cloud_sync::kKeyService, cloud_sync::kKeyAccount, *c.stored)) << c.label;
    }
    // A pass without a usable key still succeeds; it just sends nothing.
    ASSERT_TRUE(sync_once()) << c.label;
    EXPECT_TRUE(service.seen().empty()) << c.label;
  }
  // With nothing stored, the environment key from the fixture is the one used.
  ASSERT_TRUE(store.delete_secret(cloud_sync::kKeyService, cloud_sync::kKeyAccount));
  ASSERT_TRUE(sync_once());
  EXPECT_EQ(service.seen().size(), 50u);
  EXPECT_EQ(one("SELECT id FROM outbox"), "o50");
}

// The reply's remoteId is already held by p2, so writing it to p1 breaks a UNIQUE constraint and
// the pass returns an error.
TEST_F(Push, ARemoteIdHeldByAnotherProjectFailsThePass) {
  ASSERT_TRUE(run_sql(pool, "UPDATE projects SET remote_id = 'taken' WHERE id = 'p2'", {}));
  queue("o1", "{}", "2026-01-01T00:00:01+00:00");
  service.answer(200, R"({"remoteId": "taken"})");
  auto pass = sync_once();
  ASSERT_FALSE(pass);
  EXPECT_NE(pass.error().find("UNIQUE"), std::string::npos) << pass.error();
  // The row was already deleted when the project update failed, so the deletion is not undone with
  // it.
  EXPECT_EQ(one("SELECT COUNT(*) FROM outbox"), "0") << "the accepted row stays deleted";
}

// Each reply has a field of the wrong type, so it is treated as no sync response at all. The push
// is still accepted, but the remote id, cursor and last sync time stay as they were.
TEST_F(Push, RepliesThatAreNoSyncResponseKeepNothing) {
  struct Case {
    const char* label;
    std::string body;
  };
  const std::vector<Case> cases{
      {"changes null", R"({"remoteId": "r-x", "cursor": "c-x", "changes": null})"},
      {"changes an object", R"({"remoteId": "r-x", "cursor": "c-x", "changes": {}})"},
      {"remote id a number", R"({"remoteId": 7, "cursor": "c-x"})"},
  };
  for (const auto& c : cases) {
    // The id o1 can be reused in each case because the previous case deleted the row.
    queue("o1", "{}", "2026-01-01T00:00:01+00:00");
    service.answer(200, c.body);
    ASSERT_TRUE(sync_once()) << c.label;
    EXPECT_EQ(one("SELECT COUNT(*) FROM outbox"), "0") << c.label << ": the push still counts as accepted";
    // "none|" traces to remote_id still NULL and sync_cursor still empty text.
    EXPECT_EQ(one("SELECT ifnull(remote_id, 'none') || '|' || sync_cursor FROM projects WHERE id = 'p1'"), "none|")
        << c.label;
    EXPECT_EQ(one("SELECT COUNT(*) FROM settings WHERE key = 'cloudSyncLastSyncAt'"), "0") << c.label;
    EXPECT_EQ(one("SELECT valueJson FROM settings WHERE key = 'cloudSyncLastError'"), "null") << c.label;
  }
}

// The service's reply echoes the key twice, followed by 100000 characters of filler.
TEST_F(Push, StoredErrorsNeverHoldTheKeyAndStayShort) {
  queue("o1", "{}", "2026-01-01T00:00:01+00:00");
  const std::string echo = "bad key sync-key in Authorization: Bearer sync-key; " + std::string(100000, 'x');
  service.answer(401, echo);
  ASSERT_TRUE(sync_once());
  const std::string stored = one("SELECT last_error FROM outbox WHERE id = 'o1'");
  EXPECT_EQ(stored.find("sync-key"), std::string::npos) << stored.substr(0, 200);
  // rfind with position 0 is a prefix test: every occurrence of the key is replaced by [redacted],
  // and the filler starts right after.
  EXPECT_EQ(stored.rfind("HTTP 401 Unauthorized: bad key [redacted] in Authorization: Bearer [redacted]; xxx", 0), 0u);
  // The stored text is cut well short of the 100000-character body.
  EXPECT_LT(stored.size(), 4096u);
  const Json setting = Json::parse(one("SELECT valueJson FROM settings WHERE key = 'cloudSyncLastError'"));
  // The setting is the same text stored as a JSON string, so parsing it gives back the row's
  // error.
  EXPECT_EQ(setting, stored);
}

// Remote changes newer than the snapshot must survive later materialisations without being queued
// to push back. queued holds the outbox count after the first pass.
TEST_F(Materialize, ANewerRemoteChangeIsNotUndoneByAnOlderSnapshot) {
  Json state = snapshot();
  state["missions"] = {{{"id", "m1"}, {"title", "M"}, {"updatedAt", "2026-01-01T09:00:00Z"}}};
  state["tasks"] = {{{"id", "t1"}, {"status", "Running"}, {"updatedAt", "2026-01-01T09:00:00Z"}}};
  save_state(state);
  ASSERT_TRUE(cloud_sync::materialize_workspace_state(pool));
  const std::string queued = one("SELECT COUNT(*) FROM outbox");
  struct Case {
    const char* label;
    std::string type, id, remote_time;
    Json payload;
    std::string query, want;
  };
  const std::vector<Case> cases{
      {"task status", "task", "t1", "2026-01-01T10:00:00Z", {{"status", "Complete"}}, "SELECT status FROM tasks",
       "Complete"},
      {"mission title", "mission", "m1", "2026-01-01T10:00:00Z", {{"title", "Remote"}}, "SELECT title FROM missions",
       "Remote"},
      {"project name", "project", "p1", "2026-01-02T00:00:00Z", {{"name", "Remote P"}}, "SELECT name FROM projects",
       "Remote P"},
      // Later as text than the stored time, earlier as an instant.
      {"task time with an offset", "task", "t1", "2026-01-01T11:30:00Z", {{"status", "Failed"}},
       "SELECT status FROM tasks", "Failed"},
  };
  // Each case applies a remote change and then materialises the same older snapshot; the remote
  // value must remain.
  for (const auto& c : cases) {
    Json payload = c.payload;
    payload["updatedAt"] = c.remote_time;
    ASSERT_TRUE(cloud_sync::apply_remote_changes(pool, "p1", {{c.type, c.id, "upsert", payload}})) << c.label;
    // Before the last case, the snapshot's task time becomes 12:00+02:00, which is 10:00Z. That is
    // later than the remote 11:30Z as text but earlier as an instant, so Failed must stay.
    if (std::string(c.label) == "task time with an offset") {
      state["tasks"][0]["updatedAt"] = "2026-01-01T12:00:00+02:00";
      save_state(state);
    }
    ASSERT_TRUE(cloud_sync::materialize_workspace_state(pool)) << c.label;
    EXPECT_EQ(one(c.query), c.want) << c.label;
    EXPECT_EQ(one("SELECT COUNT(*) FROM outbox"), queued) << c.label << ": nothing queued to push it back";
  }
  // Only the two status changes left conflict rows, in the order they were applied.
  EXPECT_EQ(one("SELECT group_concat(remote_value, ',') FROM cloud_conflicts"), "Complete,Failed");
  // A snapshot that is newer again is written and queued as before.
  state["tasks"][0]["updatedAt"] = "2026-01-03T00:00:00Z";
  save_state(state);
  ASSERT_TRUE(cloud_sync::materialize_workspace_state(pool));
  // With 2026-01-03 the snapshot is newest, so its Running status replaces Failed, and one change
  // is queued.
  EXPECT_EQ(one("SELECT status FROM tasks"), "Running");
  EXPECT_EQ(one("SELECT COUNT(*) FROM outbox"), std::to_string(std::stoi(queued) + 1));
}

// One row already has the snapshot's id at another path, and a different row has the snapshot's
// path.
TEST_F(Materialize, ARowWithTheIdAndAnotherWithThePathStayApart) {
  ASSERT_TRUE(run_sql(pool,
                      "INSERT INTO projects (id, name, path, framework, packageManager, createdAt, updatedAt, "
                      "lastOpenedAt) VALUES ('p1', 'Old', '/elsewhere', 'x', 'npm', 't', '2025-01-01T00:00:00Z', 't'), "
                      "('p-old', 'Same folder', '/work/p1', 'x', 'npm', 't', '2025-01-01T00:00:00Z', 't')",
                      {}));
  save_state(snapshot());
  // Two passes check that the first pass leaves the rows in a state a second pass also accepts.
  for (int pass = 0; pass < 2; ++pass) {
    auto ok = cloud_sync::materialize_workspace_state(pool);
    ASSERT_TRUE(ok) << ok.error();
  }
  // The id row takes the snapshot's name but keeps /elsewhere, and the path row is untouched.
  // Neither row is merged into the other.
  EXPECT_EQ(one("SELECT group_concat(id || ':' || name || ':' || path, ',') FROM (SELECT * FROM projects ORDER BY id)"),
            "p-old:Same folder:/work/p1,p1:P:/elsewhere");
}

// A host whose outbox holds rows for a local stand-in of the sync service.
class SyncHost : public ::testing::Test {
 protected:
  // Declared before the host, so the service is running when the host starts and is destroyed only
  // after the host.
  FakeSync service;
  TempDir data;
  std::unique_ptr<test::HostClient> host;

  // The host's data goes under the temporary folder, and it is given a key and this service's
  // base. get_settings is retried until the host answers.
  void SetUp() override {
    host = std::make_unique<test::HostClient>(test::HostClient::Env{{"XDG_DATA_HOME", data.path().string()},
                                                                    {"CORVANE_API_KEY", "host-key"},
                                                                    {"CORVANE_API_BASE", service.base()}});
    ASSERT_TRUE(host->call_until_ready("get_settings").ok);
  }
  // Queues the project and `tasks` tasks through the saved workspace state.
  void queue_tasks(int tasks) {
    Json state = snapshot();
    for (int i = 0; i < tasks; ++i) {
      state["tasks"].push_back({{"id", "t" + std::to_string(i)}, {"updatedAt", "2026-01-01T00:00:00Z"}});
    }
    ASSERT_TRUE(host->call("update_settings", {{"key", "workspaceState"}, {"value", state}}).ok);
  }
  Json status() { return host->call("cloud_sync_status").value; }
};

// Four manual passes are sent without waiting, against a service slow enough for passes to
// overlap. Expecting at most one request in flight shows passes run one at a time.
TEST_F(SyncHost, OnePassAtATime) {
  queue_tasks(5);
  service.slow(true);
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(host->send("cloud_sync_now"));
  for (auto id : ids) {
    auto reply = host->wait_reply(id, std::chrono::seconds(60));
    ASSERT_TRUE(reply.has_value());
    EXPECT_TRUE(reply->ok) << reply->error;
  }
  EXPECT_EQ(service.most_in_flight(), 1);
  std::map<std::string, int> sent;
  // The Push tests show one request per outbox row, so keying on the first change counts each row
  // sent.
  for (const auto& seen : service.seen()) ++sent[Json::parse(seen.body)["changes"][0]["entityId"].get<std::string>()];
  // Six entries, each sent exactly once, show later passes did not resend rows an earlier pass had
  // already pushed.
  EXPECT_EQ(sent.size(), 6u);  // the project and its five tasks
  for (const auto& [entity, times] : sent) EXPECT_EQ(times, 1) << entity << " was sent more than once";
  EXPECT_EQ(status()["pendingChanges"], 0);
}

TEST_F(SyncHost, ATimedOutPassReschedulesTheRestAndTheLoopGoesOn) {
  queue_tasks(2);
  service.stall(true);
  // The call waits up to 90 s, longer than the 30 s the client allows the service.
  auto stalled = host->call("cloud_sync_now", Json::object(), std::chrono::seconds(90));
  const std::string want = "error sending request for url (" + service.base() +
                           "v1/projects/p1/sync): the service did not answer within 30 s";
  EXPECT_EQ(stalled.error, want);
  service.stall(false);
  auto after = status();
  // Three rows remain (the project and two tasks). Only the first was sent, yet the error is
  // recorded for the pass.
  EXPECT_EQ(after["pendingChanges"], 3);
  EXPECT_EQ(after["lastError"], want);
  // Only the first row was tried; the rest wait for their retry like it.
  EXPECT_EQ(service.seen().size(), 1u);
  // The loop goes on: once the retry falls due, a background pass sends every row.
  for (int i = 0; i < 120 && status()["pendingChanges"] != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(status()["pendingChanges"], 0);
  EXPECT_EQ(status()["lastError"], nullptr);
}

// The cases run in order on one host; each saves a snapshot with a new project time so the project
// is queued again.
TEST_F(SyncHost, RepliesThatMustLeaveNoTrace) {
  struct Case {
    const char* label;
    int status;
    std::string body;
    int pending;
    Json last_error;
  };
  // Makes the refusal body far longer than the 4096-character limit on stored errors.
  const std::string big(100000, 'x');
  const std::vector<Case> cases{
      {"changes null", 200, R"({"remoteId": "r-x", "cursor": "c-x", "changes": null})", 0, nullptr},
      {"a refusal echoing the key", 401, "no access for host-key (Authorization: Bearer host-key) " + big, 1,
       "HTTP 401 Unauthorized: no access for [redacted] (Authorization: Bearer [redacted]) "},
  };
  for (const auto& c : cases) {
    // A new updatedAt queues the project again.
    Json state = snapshot();
    // The 200 case uses 2026-01-02 and the 401 case 2026-01-03, each newer than the time before
    // it.
    state["project"]["updatedAt"] = std::string("2026-01-0") + (c.status == 200 ? "2" : "3") + "T00:00:00Z";
    ASSERT_TRUE(host->call("update_settings", {{"key", "workspaceState"}, {"value", state}}).ok);
    service.answer(c.status, c.body);
    auto now = host->call("cloud_sync_now");
    ASSERT_TRUE(now.ok) << c.label << ": " << now.error;
    // A reply that is no sync response still removes the row (0 pending); the refusal keeps it (1
    // pending).
    EXPECT_EQ(now.value["pendingChanges"], c.pending) << c.label;
    if (c.last_error.is_string()) {
      const std::string shown = now.value["lastError"].get<std::string>();
      EXPECT_EQ(shown.rfind(c.last_error.get<std::string>(), 0), 0u) << c.label << ": " << shown.substr(0, 120);
      EXPECT_EQ(shown.find("host-key"), std::string::npos) << c.label;
      EXPECT_LT(shown.size(), 4096u) << c.label;
      // Nor is it in what agents read from the settings.
      const std::string stored = host->call("get_settings").value["cloudSyncLastError"].get<std::string>();
      EXPECT_EQ(stored, shown) << c.label;
    } else {
      EXPECT_EQ(now.value["lastError"], nullptr) << c.label;
      // Neither an error nor the reply's cursor is kept when the reply is no sync response.
      EXPECT_EQ(now.value["lastSyncAt"], nullptr) << c.label << ": the cursor of a reply that is none is not kept";
    }
  }
  // The reply that was none left the remote id alone: the next push still goes to the
  // project's own id.
  Json state = snapshot();
  state["project"]["updatedAt"] = "2026-01-04T00:00:00Z";
  ASSERT_TRUE(host->call("update_settings", {{"key", "workspaceState"}, {"value", state}}).ok);
  ASSERT_TRUE(host->call("cloud_sync_now").ok);
  EXPECT_EQ(service.seen().back().path_id, "p1");
}

TEST_F(SyncHost, RemoteChangesAndReopenedFoldersDoNotStopSync) {
  // A remote change sets the task to Complete, newer than the snapshot: the next passes keep it
  // and push nothing back.
  queue_tasks(1);
  // The first queued answer goes to the project push and the second to the task push. The second
  // carries a newer status for t0.
  service.answer(200, "{}");  // the project
  service.answer(200, R"({"changes": [{"entityType": "task", "entityId": "t0", "op": "upsert",
                           "payload": {"status": "Complete", "updatedAt": "2026-01-01T00:05:00Z"}}]})");
  ASSERT_TRUE(host->call("cloud_sync_now").ok);
  // Counts requests so far; the next two passes must add none.
  const auto sent = service.seen().size();
  for (int pass = 0; pass < 2; ++pass) {
    auto now = host->call("cloud_sync_now");
    ASSERT_TRUE(now.ok) << now.error;
    EXPECT_EQ(now.value["pendingChanges"], 0);
  }
  EXPECT_EQ(service.seen().size(), sent) << "the older snapshot was pushed back";

  // Another project row holds the snapshot's path: the row with the id is updated, the other
  // left alone, and passes keep working.
  Json other = snapshot({{"id", "p-other"}, {"path", "/work/p1-moved"}, {"updatedAt", "2026-01-01T00:00:00Z"}});
  other["settings"]["cloudSyncEnabledProjectIds"] = {"p-other"};
  ASSERT_TRUE(host->call("update_settings", {{"key", "workspaceState"}, {"value", other}}).ok);
  ASSERT_TRUE(host->call("cloud_sync_now").ok);
  // p1 now claims the path held by p-other. Passes must keep succeeding, and the push is still
  // addressed to p1.
  Json moved = snapshot({{"id", "p1"}, {"path", "/work/p1-moved"}, {"updatedAt", "2026-01-02T00:00:00Z"}});
  ASSERT_TRUE(host->call("update_settings", {{"key", "workspaceState"}, {"value", moved}}).ok);
  for (int pass = 0; pass < 2; ++pass) {
    auto now = host->call("cloud_sync_now");
    ASSERT_TRUE(now.ok) << now.error;
    EXPECT_EQ(now.value["lastError"], nullptr);
  }
  EXPECT_EQ(service.seen().back().path_id, "p1");
}

// A fault while reading a row must fail only that pass; the host keeps running and the background
// loop recovers.
TEST_F(SyncHost, APassThatFaultsIsContainedAndTheLoopGoesOn) {
  queue_tasks(0);
  // A hand-edited outbox row whose attempts are no number: reading it throws.
  Runtime runtime;
  // Opens the database folder the host uses under its data directory, so rows written here are the
  // host's own.
  auto pool = db::open_database(data.path() / "dev.tandrel.app", runtime);
  ASSERT_TRUE(pool) << pool.error();
  // Text where attempts expects a number is what makes reading this row throw.
  ASSERT_TRUE(run_sql(*pool,
                      "INSERT INTO outbox (id, project_id, entity_type, entity_id, op, payload, attempts, created_at, "
                      "updated_at) VALUES ('edited', 'p1', 'task', 'e-1', 'upsert', '{}', 'many', 't', 't')",
                      {}));
  // The manual pass reports a generic failure instead of the thrown error.
  EXPECT_EQ(host->call("cloud_sync_now").error, "background task failed");
  // Meanwhile the background loop's first pass falls due (10 s after start) and meets the row.
  std::this_thread::sleep_for(std::chrono::seconds(11));
  // The host still answers after the background pass met the same row.
  EXPECT_TRUE(host->call("get_settings").ok);
  // The host lives on, and once the row is mended the background loop sends everything.
  ASSERT_TRUE(run_sql(*pool, "UPDATE outbox SET attempts = 0 WHERE id = 'edited'", {}));
  for (int i = 0; i < 120 && status()["pendingChanges"] != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(status()["pendingChanges"], 0);
  // Two requests: the project and the mended row.
  EXPECT_EQ(service.seen().size(), 2u);
}

// The variable is set but empty, and the stored key is deleted first, so the host starts with no
// key.
TEST(SyncCommands, StatusKeysAndVerification) {
  FakeSync service;
  TempDir data;
  test::HostClient host({{"XDG_DATA_HOME", data.path().string()},
                         {"CORVANE_API_KEY", ""},
                         {"CORVANE_API_BASE", service.base()}});
  ASSERT_TRUE(host.call("delete_cloud_sync_api_key").ok);
  auto status = host.call_until_ready("cloud_sync_status");
  ASSERT_TRUE(status.ok) << status.error;
  EXPECT_EQ(status.value, Json::parse(R"({"pendingChanges": 0, "lastSyncAt": null, "lastError": null,
                                           "configured": false, "keySource": "none"})"));
  // ordered_value keeps the reply's key order, which the parsed comparison above ignores.
  std::vector<std::string> keys;
  for (const auto& [k, _] : status.ordered_value.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"pendingChanges", "lastSyncAt", "lastError", "configured", "keySource"}));

  EXPECT_EQ(host.call("verify_cloud_sync_api_key").error, "No API key set");
  // A blank key is rejected when setting, not stored.
  EXPECT_EQ(host.call("set_cloud_sync_api_key", {{"apiKey", "   "}}).error, "API key is required");
  // A manual pass with no key succeeds and reports the key source.
  auto now = host.call("cloud_sync_now");
  ASSERT_TRUE(now.ok) << now.error;
  EXPECT_EQ(now.value["keySource"], "none");

  // The Authorization header below shows the surrounding spaces are trimmed before the key is
  // saved.
  auto set = host.call("set_cloud_sync_api_key", {{"apiKey", "  saved-key  "}});
  ASSERT_TRUE(set.ok) << set.error;
  EXPECT_EQ(set.value, Json::parse(R"({"configured": true, "source": "keychain"})"));

  service.me(200, R"({"email": "a@b.c", "plan": "team", "user": {"id": "x"}})");
  // A blank apiKey argument falls back to the saved key.
  auto verified = host.call("verify_cloud_sync_api_key", {{"apiKey", "  "}});  // blanks: the saved key is used
  ASSERT_TRUE(verified.ok) << verified.error;
  EXPECT_EQ(verified.value, Json::parse(R"({"verified": true, "email": "a@b.c", "plan": "team", "error": null})"));
  EXPECT_EQ(service.seen().back().authorization, "Bearer saved-key");
  service.me(401, "");
  auto refused = host.call("verify_cloud_sync_api_key", {{"apiKey", "other"}});
  // A refused check is a normal reply with verified false. Here the message has no trailing ": "
  // for the empty body.
  EXPECT_EQ(refused.value, Json::parse(R"({"verified": false, "email": null, "plan": null, "error": "HTTP 401 Unauthorized"})"));

  auto deleted = host.call("delete_cloud_sync_api_key");
  EXPECT_EQ(deleted.value, Json::parse(R"({"configured": false, "source": "none"})"));
  EXPECT_EQ(host.call("verify_cloud_sync_api_key").error, "No API key set");

  // A second host on the same data folder, with a key only in its environment.
  test::HostClient with_env({{"XDG_DATA_HOME", data.path().string()}, {"CORVANE_API_KEY", "env-key"}});
  EXPECT_EQ(with_env.call("cloud_sync_api_key_status").value, Json::parse(R"({"configured": true, "source": "env"})"));
  // Although an environment key is configured, verifying with no argument reports no key:
  // verification here does not read the environment key.
  EXPECT_EQ(with_env.call("verify_cloud_sync_api_key").error, "No API key set");
}

}  // namespace
}  // namespace tandrel
