// Entity record commands through the headless host: every column's rule and default.
#include <gtest/gtest.h>

#include <map>
#include <regex>

#include "db_test_support.h"
#include "support/host_client.h"
#include "support/temp_dir.h"

namespace tandrel::test {
namespace {

namespace fs = std::filesystem;

const std::regex kUuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
// Matches rfc3339_text output in UTC, with no fraction or a fraction of 3, 6 or 9 digits.
const std::regex kNow(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.(\d{3}|\d{6}|\d{9}))?\+00:00)");

using Row = std::map<std::string, std::string>;

// Expected values: "<now>" is the call's time, "<null>" NULL; other text is literal.
constexpr const char* kNowToken = "<now>";

class RecordsTest : public ::testing::Test {
 protected:
  TempDir tmp;
  // XDG_DATA_HOME points the host's data folder into tmp, so its database lands at the path in
  // file.
  HostClient host{{{"XDG_DATA_HOME", tmp.path().string()}}};
  fs::path file = tmp.path() / "dev.tandrel.app" / "tandrel.sqlite";

  void SetUp() override {
    // Retries until the database is ready, so every test starts with the schema in place.
    auto ready = host.call_until_ready("get_settings");
    ASSERT_TRUE(ready.ok) << ready.error;
  }

  // Every row of `table` as column -> text.
  std::vector<Row> rows_of(const std::string& table) {
    // Reads through a separate direct connection; ORDER BY id keeps the row order stable so
    // snapshots can be compared.
    auto c = open_direct(file);
    std::vector<Row> out;
    auto statement = c.prepare("SELECT * FROM " + table + " ORDER BY id");
    EXPECT_TRUE(statement.has_value());
    for (;;) {
      auto more = statement->step();
      if (!more || !*more) break;
      Row row;
      for (int i = 0; i < statement->column_count(); ++i) {
        row[std::string(statement->column_name(i))] =
            statement->column_is_null(i) ? "<null>" : std::string(statement->column_text(i));
      }
      out.push_back(row);
    }
    return out;
  }

  Row row_with_id(const std::string& table, const std::string& id) {
    for (auto& row : rows_of(table)) {
      if (row["id"] == id) return row;
    }
    // Reports the failure without aborting and returns an empty row, which callers check before
    // using it.
    ADD_FAILURE() << "no " << table << " row " << id;
    return {};
  }
};

// JSON columns store the text "null" when their member is missing, while the other optional
// columns store SQL NULL ("<null>").
const Row kTaskDefaults = {
    {"missionId", ""},          {"projectId", ""},          {"title", "Task"},
    {"description", ""},        {"acceptanceCriteriaJson", "null"},
    {"type", "feature"},        {"priority", "medium"},     {"status", "Backlog"},
    {"assignedAgentId", "<null>"}, {"dependenciesJson", "null"}, {"relatedFilesJson", "null"},
    {"commandPrompt", "<null>"},   {"resultSummary", "<null>"},  {"errorOutput", "<null>"},
    {"createdAt", kNowToken},   {"updatedAt", kNowToken},   {"startedAt", "<null>"},
    {"completedAt", "<null>"},
};

const Row kMissionDefaults = {
    {"projectId", ""},       {"title", "Mission"},    {"userPrompt", ""},     {"summary", ""},
    {"status", "Draft"},     {"riskLevel", "medium"}, {"finalReport", "<null>"}, {"createdAt", kNowToken},
    {"updatedAt", kNowToken},
};

const Row kAgentDefaults = {
    {"projectId", ""},        {"name", "Agent"},    {"role", "Builder"},
    {"cliType", "codex"},     {"command", "codex"}, {"commandTemplate", "codex exec \"{{prompt}}\""},
    {"systemPrompt", ""},     {"maxInstances", "1"}, {"autoApprove", "0"},
    {"enabled", "1"},         {"createdAt", kNowToken}, {"updatedAt", kNowToken},
};

// Entries in changes override base values, and keys missing from base are added.
Row with(Row base, const Row& changes) {
  for (const auto& [k, v] : changes) base[k] = v;
  return base;
}

TEST_F(RecordsTest, EveryColumnTakesItsMemberByItsRuleOrItsDefault) {
  struct Case {
    const char* name;
    const char* command;
    const char* table;
    const char* payload;
    Row expected;              // every column but id
    // The empty string is a valid expected id, which is why "none given" is marked by nullptr
    // instead.
    const char* id = nullptr;  // the expected id; nullptr: a new one
  };
  const Case cases[] = {
      {"task from null takes every default", "create_task", "tasks", "null", kTaskDefaults},
      {"payloads that are not objects have no members", "create_task", "tasks", R"([{"title": "x"}])", kTaskDefaults},
      {"task members of the right type are stored", "create_task", "tasks",
       R"({"id": "t-1", "title": "", "status": "Ready", "assignedAgentId": "a1", "createdAt": "c", "updatedAt": "u",
           "dependencies": ["b", {"z": 1, "a": 2}], "relatedFiles": [], "acceptanceCriteria": "ok",
           "startedAt": "s", "extra": "ignored"})",
       with(kTaskDefaults, {{"title", ""}, {"status", "Ready"}, {"assignedAgentId", "a1"}, {"createdAt", "c"},
                            {"updatedAt", "u"}, {"dependenciesJson", R"(["b",{"a":2,"z":1}])"},
                            {"relatedFilesJson", "[]"}, {"acceptanceCriteriaJson", "\"ok\""}, {"startedAt", "s"}}),
       "t-1"},
      {"task members of the wrong type take the default; JSON columns take anything", "create_task", "tasks",
       R"({"title": 5, "type": null, "commandPrompt": false, "acceptanceCriteria": null, "dependencies": 3.5,
           "relatedFiles": {"b": true, "a": null}})",
       with(kTaskDefaults, {{"acceptanceCriteriaJson", "null"}, {"dependenciesJson", "3.5"},
                            {"relatedFilesJson", R"({"a":null,"b":true})"}})},
      {"mission defaults", "create_mission", "missions", "{}", kMissionDefaults},
      {"a number id is ignored", "create_mission", "missions", R"({"id": 42, "finalReport": "done"})",
       with(kMissionDefaults, {{"finalReport", "done"}})},
      {"the empty id is an id", "create_mission", "missions", R"({"id": ""})", kMissionDefaults, ""},
      {"agent defaults", "create_agent", "agents", "null", kAgentDefaults},
      {"agent integer and boolean rules", "create_agent", "agents",
       R"({"maxInstances": -3, "autoApprove": true, "enabled": false, "name": "N"})",
       with(kAgentDefaults, {{"maxInstances", "-3"}, {"autoApprove", "1"}, {"enabled", "0"}, {"name", "N"}})},
      {"a fraction, a text and a number in boolean places take the defaults", "create_agent", "agents",
       R"({"maxInstances": 2.5, "enabled": "false", "autoApprove": 1})", kAgentDefaults},
      {"integers outside signed 64 bits take the default", "create_agent", "agents",
       R"({"maxInstances": 9223372036854775808})", kAgentDefaults},
      {"the largest signed 64-bit integer is kept", "create_agent", "agents",
       R"({"maxInstances": 9223372036854775807, "autoApprove": null})",
       with(kAgentDefaults, {{"maxInstances", "9223372036854775807"}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The payload is parsed from its text, so "null" sends a JSON null and "{}" an empty object.
    auto reply = host.call(c.command, {{"payload", Json::parse(c.payload)}});
    ASSERT_TRUE(reply.ok) << reply.error;
    ASSERT_TRUE(reply.value.is_string());
    const std::string id = reply.value.get<std::string>();
    if (c.id) {
      EXPECT_EQ(id, c.id);
    } else {
      EXPECT_TRUE(std::regex_match(id, kUuid)) << id;
    }
    Row row = row_with_id(c.table, id);
    ASSERT_FALSE(row.empty());
    // The id has already been checked against c.id or the UUID pattern, so it is left out of the
    // row comparison.
    row.erase("id");
    // now is read once per call: both defaults hold the same text.
    std::string now;
    Row expected = c.expected;
    // Each "<now>" in the expected row is checked against the time pattern and against the first
    // such value, then replaced with the actual text so the whole-row comparison below covers
    // every other column.
    for (auto& [column, value] : expected) {
      if (value != kNowToken) continue;
      EXPECT_TRUE(std::regex_match(row[column], kNow)) << column << " = " << row[column];
      if (now.empty()) now = row[column];
      EXPECT_EQ(row[column], now) << column;
      value = row[column];
    }
    // For example, in the agent case with maxInstances 2.5 the column is expected to keep its
    // default "1", because a fraction is not an integer.
    EXPECT_EQ(row, expected);
  }
}

TEST_F(RecordsTest, TheSameIdTwiceLeavesOneRowWithTheSecondValues) {
  ASSERT_TRUE(host.call("create_task", {{"payload", {{"id", "same"}, {"title", "first"}, {"createdAt", "old"}}}}).ok);
  ASSERT_TRUE(host.call("create_task", {{"payload", {{"id", "same"}, {"title", "second"}}}}).ok);
  auto rows = rows_of("tasks");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["title"], "second");
  // The second payload has no createdAt, so it takes a fresh default; it is not "old", which shows
  // the row was replaced and not merged.
  EXPECT_NE(rows[0]["createdAt"], "old");  // replaced wholesale
}

TEST_F(RecordsTest, CommandsWithoutEffectAnswerNullAndChangeNothing) {
  ASSERT_TRUE(host.call("create_task", {{"payload", {{"id", "t"}}}}).ok);
  const auto before = rows_of("tasks");
  // Each update command and assign_task answers null, whatever the payload, and writes nothing.
  for (const auto& [command, args] : std::vector<std::pair<std::string, Json>>{
           {"update_task", {{"payload", {{"id", "t"}, {"title", "changed"}}}}},
           {"update_agent", {{"payload", nullptr}}},
           {"update_mission", {{"payload", 1}}},
           {"assign_task", {{"taskId", "t"}, {"agentId", "a"}}},
       }) {
    auto reply = host.call(command, args);
    EXPECT_TRUE(reply.ok) << command << ": " << reply.error;
    EXPECT_TRUE(reply.value.is_null()) << command;
  }
  // The task row is unchanged, and no agent or mission row was created.
  EXPECT_EQ(rows_of("tasks"), before);
  EXPECT_TRUE(rows_of("agents").empty());
  EXPECT_TRUE(rows_of("missions").empty());
  auto missing = host.call("assign_task", {{"taskId", "t"}});
  // When a required argument is missing, the error names the key and the command.
  EXPECT_EQ(missing.error, "invalid args `agentId` for command `assign_task`: command assign_task missing required key "
                           "agentId");
}

// Before the database is ready: the writes wait for it, the commands without effect do not.
TEST(RecordsStartUp, BeforeTheDatabaseIsReady) {
  TempDir tmp;
  // Holding the database keeps the host's initialisation from finishing until release.
  HeldDatabase held(tmp.path());
  HostClient host({{"XDG_DATA_HOME", tmp.path().string()}});
  // Only the write is refused while the host is starting; the commands below reply as they do once
  // it is ready.
  EXPECT_EQ(host.call("create_task", {{"payload", nullptr}}).error, "Database is still initializing");
  for (const char* command : {"update_task", "update_agent", "update_mission"}) {
    auto reply = host.call(command, {{"payload", nullptr}});
    EXPECT_TRUE(reply.ok && reply.value.is_null()) << command << ": " << reply.error;
  }
  auto assign = host.call("assign_task", {{"taskId", "t"}, {"agentId", "a"}});
  EXPECT_TRUE(assign.ok && assign.value.is_null()) << assign.error;
  auto index = host.call("index_memory", {{"projectId", "p"}});
  EXPECT_TRUE(index.ok && index.value.is_null()) << index.error;
  auto search = host.call("search_memory", {{"projectId", "p"}, {"query", "anything"}});
  // search_memory answers with an empty array and not null.
  EXPECT_TRUE(search.ok && search.value == Json::array()) << search.error;
  // Releasing lets the host finish starting before the temporary folder goes away.
  held.release();
}

}  // namespace
}  // namespace tandrel::test
