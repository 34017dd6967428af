// Start-up of the database: folder, file name, legacy file, schema and the migration record.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "db/db.h"
#include "db/schema.h"
#include "db_test_support.h"
#include "lib/runtime.h"
#include "platform/platform.h"
#include "support/temp_dir.h"

namespace tandrel::test {
namespace {

namespace fs = std::filesystem;

// Base-table columns in a short form: each word is a column, TEXT NOT NULL unless it ends in
// "?" (nullable) or "#" (INTEGER NOT NULL) or "#?" (INTEGER, nullable); "*" marks the key.
std::string base_columns(const std::string& words) {
  // Words are split on whitespace, and suffixes are stripped in the order "*", "?", "#", so a word
  // must end name#?*. For example, "exitCode#?" gives exitCode:INTEGER:0::0, while "x?#" would
  // leave "x?" as the column name.
  std::istringstream in(words);
  std::string word, out;
  while (in >> word) {
    bool key = false, nullable = false, integer = false;
    if (word.ends_with("*")) key = true, word.pop_back();
    if (word.ends_with("?")) nullable = true, word.pop_back();
    if (word.ends_with("#")) integer = true, word.pop_back();
    if (!out.empty()) out += ",";
    // The default field is always left empty, so columns with defaults are written out by hand in
    // expected_tables. For example, "id*" gives id:TEXT:1::1.
    out += word + ":" + (integer ? "INTEGER" : "TEXT") + ":" + (nullable ? "0" : "1") + "::" + (key ? "1" : "0");
  }
  return out;
}

// "name:TYPE:notnull:default:pk" for every column, in table order.
std::string columns_of(db::Connection& c, const std::string& table) {
  // group_concat is an aggregate, so one row always comes back. For a table that does not exist
  // its value is NULL, which query_rows turns into "<null>", and that never matches an expected
  // list.
  auto rows = query_rows(c, "SELECT group_concat(name || ':' || type || ':' || \"notnull\" || ':' || "
                            "coalesce(dflt_value, '') || ':' || pk, ',') FROM pragma_table_info('" + table + "')");
  // rows is empty only when preparing or the first step fails.
  return rows.empty() ? "" : rows[0];
}

const std::vector<std::pair<std::string, std::string>>& expected_tables() {
  // The order of this vector only sets the order of the column checks; the table list is compared
  // after the names are sorted. remote_id and sync_cursor come after the base columns of projects
  // because the cloud_sync migration adds them, as the failed-migration test shows.
  static const std::vector<std::pair<std::string, std::string>> tables = {
      {"projects", base_columns("id* name path framework packageManager createdAt updatedAt lastOpenedAt") +
                       ",remote_id:TEXT:0::0,sync_cursor:TEXT:1:'':0"},
      {"workspaces", base_columns("id* projectId name layout activeTabId? createdAt updatedAt")},
      {"workspace_tabs", base_columns("id* workspaceId name layout createdAt updatedAt")},
      {"terminal_panes",
       base_columns("id* workspaceId tabId title cwd shell agentId? taskId? status createdAt updatedAt")},
      {"command_blocks", base_columns("id* projectId? workspaceId? terminalPaneId missionId? taskId? agentId? command "
                                      "exitCode#? stdoutPath? stderrPath? startedAt endedAt? durationMs#?")},
      {"missions", base_columns("id* projectId title userPrompt summary status riskLevel finalReport? createdAt "
                                "updatedAt")},
      {"tasks", base_columns("id* missionId projectId title description acceptanceCriteriaJson type priority status "
                             "assignedAgentId? dependenciesJson relatedFilesJson commandPrompt? resultSummary? "
                             "errorOutput? createdAt updatedAt startedAt? completedAt?")},
      {"agents", base_columns("id* projectId name role cliType command commandTemplate systemPrompt maxInstances# "
                              "autoApprove# enabled# createdAt updatedAt")},
      {"agent_runs", base_columns("id* agentId missionId taskId terminalPaneId commandBlockId? status startedAt "
                                  "endedAt? summary? error?")},
      {"settings", base_columns("key* valueJson updatedAt")},
      {"memory_index", base_columns("id* projectId title path tagsJson linksJson createdAt updatedAt")},
      {"schema_migrations", "version:INTEGER:0::1,name:TEXT:1::0,applied_at:TEXT:1:datetime('now'):0"},
      {"outbox",
       "id:TEXT:0::1,project_id:TEXT:0::0,entity_type:TEXT:1::0,entity_id:TEXT:1::0,op:TEXT:1::0,payload:TEXT:1::0,"
       "attempts:INTEGER:1:0:0,last_error:TEXT:0::0,next_attempt_at:TEXT:0::0,created_at:TEXT:1:datetime('now'):0,"
       "updated_at:TEXT:1:datetime('now'):0"},
      {"cloud_conflicts",
       "id:TEXT:0::1,project_id:TEXT:1::0,entity_type:TEXT:1::0,entity_id:TEXT:1::0,field:TEXT:0::0,"
       "local_value:TEXT:0::0,remote_value:TEXT:0::0,resolved_value:TEXT:0::0,status:TEXT:1:'open':0,"
       "created_at:TEXT:1:datetime('now'):0,updated_at:TEXT:1:datetime('now'):0,resolved_at:TEXT:0::0"},
  };
  return tables;
}

// Checks every expected table's columns, then that the file holds exactly these tables, these four
// explicit indexes, one UNIQUE constraint on projects.path, and no triggers or views.
void expect_full_schema(const fs::path& file) {
  auto c = open_direct(file);
  std::vector<std::string> names;
  for (const auto& [table, columns] : expected_tables()) {
    EXPECT_EQ(columns_of(c, table), columns) << table;
    names.push_back(table);
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(query_rows(c, "SELECT name FROM sqlite_schema WHERE type = 'table' ORDER BY name"), names);
  // Indexes created by constraints have NULL sql in sqlite_schema, so this filter keeps only those
  // made by CREATE INDEX statements.
  EXPECT_EQ(query_rows(c, "SELECT name || ': ' || sql FROM sqlite_schema WHERE type = 'index' AND sql IS NOT NULL "
                          "ORDER BY name"),
            (std::vector<std::string>{
                "idx_cloud_conflicts_project_status: CREATE INDEX idx_cloud_conflicts_project_status ON "
                "cloud_conflicts(project_id, status)",
                "idx_outbox_entity: CREATE INDEX idx_outbox_entity ON outbox(entity_type, entity_id)",
                "idx_outbox_pending: CREATE INDEX idx_outbox_pending ON outbox(next_attempt_at, created_at)",
                "idx_projects_remote_id: CREATE UNIQUE INDEX idx_projects_remote_id ON projects(remote_id) WHERE "
                "remote_id IS NOT NULL",
            }));
  // The one UNIQUE column of the base tables.
  EXPECT_EQ(query_rows(c, "SELECT group_concat(ii.name) FROM pragma_index_list('projects') il, "
                          "pragma_index_info(il.name) ii WHERE il.origin = 'u'"),
            std::vector<std::string>{"path"});
  EXPECT_TRUE(query_rows(c, "SELECT name FROM sqlite_schema WHERE type IN ('trigger', 'view')").empty());
}

// Each row comes back as "version|name", for example "2|cloud_sync".
std::vector<std::string> migration_rows(const fs::path& file) {
  auto c = open_direct(file);
  return query_rows(c, "SELECT version, name FROM schema_migrations ORDER BY version");
}

// The base script alone, as an older build left the file.
void write_base_only(const fs::path& file, const std::string& extra_sql = "") {
  // Writes through a direct connection, not open_database, so no migration runs on the file.
  auto c = open_direct(file);
  auto script = db::base_script();
  ASSERT_TRUE(script.has_value());
  // An ASSERT inside a void helper only returns from the helper, so the calling test goes on and
  // the failure shows up again as later mismatches.
  ASSERT_TRUE(c.execute_batch(*script).has_value());
  if (!extra_sql.empty()) {
    auto ok = c.execute_batch(extra_sql);
    ASSERT_TRUE(ok.has_value()) << ok.error();
  }
}

class DbInitTest : public ::testing::Test {
 protected:
  TempDir tmp;
  Runtime runtime;
  // open_database is given only the folder and picks the file name itself; the legacy file sits in
  // the same folder under its older name.
  fs::path folder = tmp.path() / "share" / "dev.tandrel.app";
  fs::path file = folder / "tandrel.sqlite";
  fs::path legacy = folder / "tandrill.sqlite";

  // Goes through open_database, which the tests below show creating the folder, adopting a legacy
  // file and running migrations.
  db::Pool open() {
    auto pool = db::open_database(folder, runtime);
    EXPECT_TRUE(pool.has_value()) << pool.error();
    return *pool;
  }
};

TEST_F(DbInitTest, FirstStartCreatesFolderFileAndTheWholeSchema) {
  ASSERT_FALSE(fs::exists(folder));
  open();
  ASSERT_TRUE(fs::is_regular_file(file));
  EXPECT_FALSE(fs::exists(legacy));
  expect_full_schema(file);
  // Only the cloud_sync migration is recorded; the base tables get no row of their own.
  EXPECT_EQ(migration_rows(file), std::vector<std::string>{"2|cloud_sync"});
  auto c = open_direct(file);
  auto applied = query_rows(c, "SELECT applied_at FROM schema_migrations");
  ASSERT_EQ(applied.size(), 1u);
  // applied_at comes from the column default datetime('now'), which has the form YYYY-MM-DD
  // HH:MM:SS.
  EXPECT_TRUE(std::regex_match(applied[0], std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"))) << applied[0];
}

TEST_F(DbInitTest, LegacyFileIsAdoptedWithItsDataAndMigrated) {
  fs::create_directories(folder);
  // The legacy file holds only the base tables and one setting, so the migration must still run on
  // it after it is adopted.
  write_base_only(legacy, "INSERT INTO settings VALUES ('theme', '\"dark\"', 'then');");
  open();
  // The legacy file does not remain beside the new one.
  EXPECT_FALSE(fs::exists(legacy));
  auto c = open_direct(file);
  EXPECT_EQ(query_rows(c, "SELECT key, valueJson FROM settings"), std::vector<std::string>{"theme|\"dark\""});
  EXPECT_EQ(migration_rows(file), std::vector<std::string>{"2|cloud_sync"});
  expect_full_schema(file);
}

// A legacy file in WAL mode whose newest rows are still in its log: they come along.
TEST_F(DbInitTest, LegacyFileInWalModeIsAdoptedWithItsNewestRows) {
  fs::create_directories(folder);
  write_base_only(legacy, "INSERT INTO settings VALUES ('old', '1', 'then');");
  {
    auto c = open_direct(legacy);
    // As a process that ended without its last close: the log is left unmerged.
    ASSERT_EQ(sqlite3_db_config(c.handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr), SQLITE_OK);
    // wal_autocheckpoint=0 also stops checkpoints during the session, so the workspaceState row
    // lives only in the -wal file when this block closes the connection.
    ASSERT_TRUE(c.execute_batch("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; "
                                "INSERT INTO settings VALUES ('workspaceState', '{\"v\":1}', 'now');")
                    .has_value());
  }
  // Confirms the log really holds data; without this check the test could pass with every row
  // already in the main file.
  ASSERT_GT(fs::file_size(folder / "tandrill.sqlite-wal"), 0u);
  open();
  EXPECT_FALSE(fs::exists(legacy));
  // The log goes away together with the legacy file, and its newest row ends up in the new file.
  EXPECT_FALSE(fs::exists(folder / "tandrill.sqlite-wal"));
  auto c = open_direct(file);
  EXPECT_EQ(query_rows(c, "SELECT key, valueJson FROM settings ORDER BY key"),
            (std::vector<std::string>{"old|1", "workspaceState|{\"v\":1}"}));
}

TEST_F(DbInitTest, WithBothFilesTheNewOneIsUsedAndTheLegacyOneLeftAsItIs) {
  fs::create_directories(folder);
  write_base_only(legacy, "INSERT INTO settings VALUES ('from', '\"legacy\"', 'then');");
  write_base_only(file, "INSERT INTO settings VALUES ('from', '\"new\"', 'then');");
  // The legacy file's bytes are saved so that any write to it, even one that leaves its rows as
  // they were, fails the test.
  const std::string legacy_bytes = read_text(legacy);
  open();
  EXPECT_EQ(read_text(legacy), legacy_bytes);
  auto c = open_direct(file);
  // Only the new file's row is present, so nothing was merged in from the legacy file.
  EXPECT_EQ(query_rows(c, "SELECT valueJson FROM settings"), std::vector<std::string>{"\"new\""});
}

TEST_F(DbInitTest, SecondStartKeepsDataAndSkipsTheRecordedMigration) {
  {
    auto pool = open();
    auto lease = pool.acquire();
    ASSERT_TRUE(lease.has_value());
    ASSERT_TRUE((*lease)->execute_batch("INSERT INTO settings VALUES ('k', '1', 'then')").has_value());
  }
  auto before = open_direct(file);
  // SELECT * includes applied_at, so an identical result shows the migration row was neither
  // rewritten nor added a second time.
  const auto applied = query_rows(before, "SELECT * FROM schema_migrations");
  open();
  auto after = open_direct(file);
  EXPECT_EQ(query_rows(after, "SELECT * FROM schema_migrations"), applied);
  EXPECT_EQ(query_rows(after, "SELECT key FROM settings"), std::vector<std::string>{"k"});
}

// A file whose projects table already has one of the migration's columns (written by some
// other tool): the migration fails at its second statement.
TEST_F(DbInitTest, FailedMigrationLeavesTheFileAsItWasAndALaterStartSucceeds) {
  fs::create_directories(folder);
  // Adding sync_cursor ahead of time makes migration 2 hit a duplicate column. The project row
  // shows that data survives the later retry.
  write_base_only(file, "ALTER TABLE projects ADD COLUMN sync_cursor TEXT NOT NULL DEFAULT '';"
                        "INSERT INTO projects (id, name, path, framework, packageManager, createdAt, updatedAt, "
                        "lastOpenedAt) VALUES ('p', 'n', '/p', 'f', 'npm', 'c', 'u', 'l');");
  std::vector<std::string> schema_before;
  {
    auto c = open_direct(file);
    // Creating schema_migrations beforehand keeps it out of the before/after comparison, so the
    // comparison shows only what the failed migration left.
    ASSERT_TRUE(c.execute_batch("CREATE TABLE IF NOT EXISTS schema_migrations (version INTEGER PRIMARY KEY, name "
                                "TEXT NOT NULL, applied_at TEXT NOT NULL DEFAULT (datetime('now')))")
                    .has_value());
    schema_before = schema_of(c);
  }
  auto failed = db::open_database(folder, runtime);
  ASSERT_FALSE(failed.has_value());
  // The expected text ends with the database's own error, passed on with its code.
  EXPECT_EQ(failed.error(),
            "migration 2 (cloud_sync) failed: error returned from database: (code: 1) duplicate column name: "
            "sync_cursor");
  {
    auto c = open_direct(file);
    EXPECT_EQ(schema_of(c), schema_before);  // remote_id was not left behind
    EXPECT_TRUE(query_rows(c, "SELECT * FROM schema_migrations").empty());
    // Dropping the clashing column lets the next start apply the whole migration.
    ASSERT_TRUE(c.execute_batch("ALTER TABLE projects DROP COLUMN sync_cursor").has_value());
  }
  open();
  EXPECT_EQ(migration_rows(file), std::vector<std::string>{"2|cloud_sync"});
  expect_full_schema(file);
  auto c = open_direct(file);
  // The existing row gets sync_cursor's default, the empty string, which shows as "p|".
  EXPECT_EQ(query_rows(c, "SELECT id, sync_cursor FROM projects"), std::vector<std::string>{"p|"});
}

TEST_F(DbInitTest, EveryStatementOfAFailedMigrationIsUndoneAndNothingRecorded) {
  auto pool = open();
  // Versions 3 and 4 come after the recorded 2, so both are attempted against the pool that open()
  // returned.
  const std::vector<db::Migration> migrations = {
      {3, "first", "CREATE TABLE first_one (x TEXT);"},
      {4, "broken", "CREATE TABLE made_before (x TEXT); INSERT INTO made_before VALUES ('a'); "
                    "INSERT INTO no_such_table VALUES (1); CREATE TABLE never_made (x TEXT);"},
  };
  // Migration 4 fails at its third statement, after it has created and filled made_before.
  auto result = db::run_migrations(pool, migrations);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(),
            "migration 4 (broken) failed: error returned from database: (code: 1) no such table: no_such_table");
  auto c = open_direct(file);
  // first_one stays because migration 3 finished and was recorded. made_before is rolled back with
  // the rest of migration 4, and never_made was never reached.
  EXPECT_EQ(query_rows(c, "SELECT name FROM sqlite_schema WHERE name IN ('first_one', 'made_before', 'never_made')"),
            std::vector<std::string>{"first_one"});
  EXPECT_EQ(query_rows(c, "SELECT version, name FROM schema_migrations ORDER BY version"),
            (std::vector<std::string>{"2|cloud_sync", "3|first"}));
  // The pool's connection is back in autocommit and usable after the rollback.
  auto lease = pool.acquire();
  ASSERT_TRUE(lease.has_value());
  EXPECT_TRUE((*lease)->in_autocommit());
}

TEST_F(DbInitTest, RemoteIdIsUniqueOnlyWhenPresentAndSyncCursorDefaultsToEmpty) {
  auto pool = open();
  auto lease = pool.acquire();
  ASSERT_TRUE(lease.has_value());
  // The remote value is pasted in as an SQL literal, so "NULL" and "'r1'" give a null and a text
  // value.
  auto insert = [&](const std::string& id, const std::string& remote) {
    return (*lease)->execute_batch(
        "INSERT INTO projects (id, name, path, framework, packageManager, createdAt, updatedAt, lastOpenedAt, "
        "remote_id) VALUES ('" + id + "', 'n', '/" + id + "', 'f', 'npm', 'c', 'u', 'l', " + remote + ")");
  };
  // Two NULL remote ids are accepted because the unique index covers only rows where remote_id IS
  // NOT NULL.
  EXPECT_TRUE(insert("a", "NULL").has_value());
  EXPECT_TRUE(insert("b", "NULL").has_value());
  EXPECT_TRUE(insert("c", "'r1'").has_value());
  auto duplicate = insert("d", "'r1'");
  // The second 'r1' is refused, and row d is not inserted.
  ASSERT_FALSE(duplicate.has_value());
  EXPECT_EQ(duplicate.error(),
            "error returned from database: (code: 2067) UNIQUE constraint failed: projects.remote_id");
  auto c = open_direct(file);
  // None of the inserts names sync_cursor, so each row takes its default, the empty string.
  EXPECT_EQ(query_rows(c, "SELECT id, sync_cursor FROM projects ORDER BY id"),
            (std::vector<std::string>{"a|", "b|", "c|"}));
}

TEST_F(DbInitTest, AFolderThatCannotBeCreatedEndsTheStartWithTheSystemsText) {
  // A regular file named share stands where a folder on the path has to be created, so creating
  // the data folder fails.
  tmp.write("share", "a file where the folder should be");
  auto result = db::open_database(folder, runtime);
  ASSERT_FALSE(result.has_value());
  // The error is the system's message, passed through unchanged.
  EXPECT_EQ(result.error(), "Not a directory (os error 20)");
  EXPECT_FALSE(fs::exists(file));
}

// Only the data folder matters to the database's start.
class FolderOnlyPlatform final : public Platform {
 public:
  // Only local_data_dir and resource_dir give real answers, both returning the given folder. The
  // other methods fail or do nothing.
  explicit FolderOnlyPlatform(fs::path folder) : folder_(std::move(folder)) {}
  void emit(std::string_view, const OrderedJson&) override {}
  Result<std::string> read_clipboard_text() override { return fail("no clipboard"); }
  Status write_clipboard_text(const std::string&) override { return fail("no clipboard"); }
  // Answers with an empty optional rather than an error.
  Result<std::optional<std::string>> pick_directory() override { return std::optional<std::string>(); }
  Status open_url(const std::string&) override { return fail("no browser"); }
  fs::path local_data_dir() const override { return folder_; }
  fs::path resource_dir() const override { return folder_; }

 private:
  fs::path folder_;
};

// The two blocks use separate platforms and Db handles: one on a folder that can be created, one
// behind a blocking file.
TEST(DbHandle, InitStoresThePoolOnSuccessAndItsFailureOtherwise) {
  TempDir tmp;
  Runtime runtime;
  {
    FolderOnlyPlatform platform(tmp.path() / "ok" / "dev.tandrel.app");
    Db db;
    ASSERT_TRUE(db.init(platform, runtime).has_value());
    auto pool = db.pool();
    ASSERT_TRUE(pool.has_value()) << pool.error();
    EXPECT_TRUE(fs::is_regular_file(tmp.path() / "ok" / "dev.tandrel.app" / "tandrel.sqlite"));
  }
  {
    tmp.write("blocked", "a file where the folder should be");
    FolderOnlyPlatform platform(tmp.path() / "blocked" / "dev.tandrel.app");
    Db db;
    auto failed = db.init(platform, runtime);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "Not a directory (os error 20)");
    // Once the start has failed, waiting longer would not help: the handle says why.
    EXPECT_EQ(db.pool().error(), "Database failed to open: Not a directory (os error 20)");
  }
}

TEST(DbHandle, AnswersStillInitializingUntilAPoolIsStoredThenAlwaysTheSamePool) {
  TempDir tmp;
  Db db;
  auto before = db.pool();
  ASSERT_FALSE(before.has_value());
  // Before anything is stored, pool() reports this text rather than a failure to open.
  EXPECT_EQ(before.error(), "Database is still initializing");
  // The pool is opened directly on a file without migrations, since only the handle's storage is
  // under test.
  auto pool = db::Pool::open(tmp.path() / "x.sqlite");
  ASSERT_TRUE(pool.has_value());
  db.store(*pool);
  auto first = db.pool();
  auto second = db.pool();
  ASSERT_TRUE(first.has_value() && second.has_value());
  // Compares the returned pool with the stored one, and then two calls with each other.
  EXPECT_TRUE(*first == *pool);
  EXPECT_TRUE(*second == *first);
}

}  // namespace
}  // namespace tandrel::test
