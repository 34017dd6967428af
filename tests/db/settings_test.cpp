// Settings commands through the headless host, against the real database file it opens.
#include <gtest/gtest.h>

#include <regex>

#include "db_test_support.h"
#include "support/host_client.h"
#include "support/temp_dir.h"

namespace tandrel::test {
namespace {

namespace fs = std::filesystem;

fs::path database_file(const TempDir& tmp) { return tmp.path() / "dev.tandrel.app" / "tandrel.sqlite"; }

class SettingsTest : public ::testing::Test {
 protected:
  TempDir tmp;
  HostClient host{{{"XDG_DATA_HOME", tmp.path().string()}}};

  void SetUp() override {
    auto ready = host.call_until_ready("get_settings");
    ASSERT_TRUE(ready.ok) << ready.error;
  }

  void update(const std::string& key, const Json& value) {
    auto reply = host.call("update_settings", {{"key", key}, {"value", value}});
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_TRUE(reply.value.is_null());
  }

  std::vector<std::string> rows(const std::string& sql) {
    auto c = open_direct(database_file(tmp));
    return query_rows(c, sql);
  }
};

TEST_F(SettingsTest, StoredFormAndReadBackOfEveryKindOfValue) {
  struct Case {
    const char* name;
    const char* key;
    const char* request;  // the value as the page sends it
    const char* stored;   // valueJson on disk
  };
  const Case cases[] = {
      {"null is the four letters", "nothing", "null", "null"},
      {"members sorted at every depth, no blanks", "nested", R"({"b": 1, "a": {"d": 2, "c": 3}})",
       R"({"a":{"c":3,"d":2},"b":1})"},
      {"arrays keep their order", "list", R"([3, "b", {"z": 0, "y": [true, false]}, null])",
       R"([3,"b",{"y":[true,false],"z":0},null])"},
      {"integers stay integers", "ints", "[0, -7, 9007199254740993, 18446744073709551615]",
       "[0,-7,9007199254740993,18446744073709551615]"},
      {"other numbers in shortest round-trip form", "floats", "[0.1, 2.50, -1.5e-3]", "[0.1,2.5,-0.0015]"},
      {"strings in standard escaping", "text", R"("line\nbreak \"q\" \\ tab\t é ✓ \u0001")",
       "\"line\\nbreak \\\"q\\\" \\\\ tab\\t é ✓ \\u0001\""},
      {"the empty key is a key", "", "true", "true"},
      {"sorting is by bytes", "bytes", R"({"b": 1, "B": 2, "é": 3, "_": 4})", R"({"B":2,"_":4,"b":1,"é":3})"},
  };
  Json expected = Json::object();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json value = Json::parse(c.request);
    update(c.key, value);
    EXPECT_EQ(rows("SELECT valueJson FROM settings WHERE key = '" + std::string(c.key) + "'"),
              std::vector<std::string>{c.stored});
    expected[c.key] = value;
  }
  auto all = host.call("get_settings");
  ASSERT_TRUE(all.ok) << all.error;
  EXPECT_EQ(all.value, expected);
  // updatedAt is SQLite's datetime('now') form.
  for (const auto& at : rows("SELECT updatedAt FROM settings")) {
    EXPECT_TRUE(std::regex_match(at, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"))) << at;
  }
}

// The reply line carries each stored text as it stands, in key order, framed by the id: for
// small values and for one of a megabyte (past the host's short lines and a default pipe's
// 64 KiB), which the host writes from where the command left it.
TEST_F(SettingsTest, TheReplyLineIsTheStoredTextsFramedByTheId) {
  struct Case {
    const char* key;
    std::string stored;
  };
  const Case cases[] = {
      {"a-null", "null"},
      {"b-text", "\"line\\nbreak \\\"q\\\" é ✓ \\u0001\""},
      {"c-nested", R"({"a":{"c":3,"d":[true,false,null]},"b":-0.0015})"},
      {"d-large", R"({"tasks":[")" + std::string(1 << 20, 't') + R"("]})"},
  };
  std::string expected = "{";
  for (const auto& c : cases) {
    update(c.key, Json::parse(c.stored));
    if (expected.size() > 1) expected += ',';
    expected += "\"" + std::string(c.key) + "\":" + c.stored;
  }
  expected += '}';
  const auto id = host.send("get_settings");
  auto reply = host.wait_reply(id);
  ASSERT_TRUE(reply && reply->ok) << (reply ? reply->error : "no reply");
  EXPECT_TRUE(reply->line == "{\"id\":" + std::to_string(id) + ",\"ok\":" + expected + "}")
      << reply->line.substr(0, 200);
}

// Request lines as a page writes them (members in its own order, names given twice, escapes):
// the stored text is the same stored form, whichever way the line was read.
TEST_F(SettingsTest, RequestLinesInThePagesOwnFormAreStoredInStoredForm) {
  struct Case {
    const char* name;
    std::string value;   // the value's text inside the request line
    std::string stored;  // valueJson on disk
  };
  const std::vector<Case> cases{
      {"members in insertion order", R"({"view":"tasks","tasks":[{"title":"t","id":"1"}],"a":null})",
       R"({"a":null,"tasks":[{"id":"1","title":"t"}],"view":"tasks"})"},
      {"a name given twice keeps the last", R"({"theme":"light","x":1,"theme":"dark"})", R"({"theme":"dark","x":1})"},
      {"escapes in the library's form", R"(["\/\u0041\u00e9", "\ud83d\ude00", "\u001f"])",
       R"(["/Aé","😀","\u001f"])"},
      {"a lone surrogate is mended", R"({"note":"cut \ud83d"})", "{\"note\":\"cut \xef\xbf\xbd\"}"},
      {"numbers as read", "[1.0, -0, 1E2, 18446744073709551615]", "[1.0,0,100.0,18446744073709551615]"},
  };
  std::int64_t id = 5000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host.send_line(R"({"args":{"value":)" + c.value + R"(,"key":"page"},"cmd":"update_settings","id":)" +
                   std::to_string(++id) + "}");
    auto reply = host.wait_reply(id);
    ASSERT_TRUE(reply.has_value());
    ASSERT_TRUE(reply->ok) << reply->error;
    EXPECT_EQ(rows("SELECT valueJson FROM settings WHERE key = 'page'"), std::vector<std::string>{c.stored});
    auto all = host.call("get_settings");
    ASSERT_TRUE(all.ok) << all.error;
    EXPECT_EQ(all.value.at("page"), Json::parse(c.stored));
  }
}

TEST_F(SettingsTest, AnEmptyTableAnswersTheEmptyObject) {
  auto reply = host.call("get_settings");
  ASSERT_TRUE(reply.ok) << reply.error;
  EXPECT_EQ(reply.value, Json::object());
}

TEST_F(SettingsTest, ReplyKeysAreInByteOrder) {
  for (const char* key : {"workspaceState", "cloudSyncLastError", "Zeta", "alpha", "Alpha", "_x"}) update(key, 1);
  auto reply = host.call("get_settings");
  ASSERT_TRUE(reply.ok) << reply.error;
  std::vector<std::string> keys;
  for (const auto& [key, _] : reply.ordered_value.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"Alpha", "Zeta", "_x", "alpha", "cloudSyncLastError", "workspaceState"}));
}

TEST_F(SettingsTest, WritingAKeyAgainReplacesItsValueAndTime) {
  update("k", "first");
  {
    auto c = open_direct(database_file(tmp));
    ASSERT_TRUE(c.execute_batch("UPDATE settings SET updatedAt = 'long ago' WHERE key = 'k'").has_value());
  }
  update("k", Json{{"second", true}});
  auto stored = rows("SELECT valueJson, updatedAt FROM settings WHERE key = 'k'");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_TRUE(stored[0].starts_with(R"({"second":true}|)")) << stored[0];
  EXPECT_NE(stored[0], R"({"second":true}|long ago)");
}

TEST_F(SettingsTest, TextThatIsNotJsonIsAnsweredAsAString) {
  {
    auto c = open_direct(database_file(tmp));
    ASSERT_TRUE(c.execute_batch("INSERT INTO settings VALUES ('odd', '{not json', 'x'), ('bare', 'hello', 'x'), "
                                "('num', ' 42 ', 'x')")
                    .has_value());
  }
  auto reply = host.call("get_settings");
  ASSERT_TRUE(reply.ok) << reply.error;
  EXPECT_EQ(reply.value, (Json{{"bare", "hello"}, {"num", 42}, {"odd", "{not json"}}));
}

// A row nested far too deep (written before values were checked, or by another tool) must not
// stop the app's first call at start: the other settings are answered without it.
TEST_F(SettingsTest, ARowNestedTooDeepIsLeftOutAndTheOthersAreAnswered) {
  const std::string deep = std::string(80000, '[') + std::string(80000, ']');
  {
    auto c = open_direct(database_file(tmp));
    auto insert = c.prepare("INSERT INTO settings VALUES (?1, ?2, 'x')");
    ASSERT_TRUE(insert.has_value());
    ASSERT_TRUE(insert->bind(1, "workspaceState").has_value());
    ASSERT_TRUE(insert->bind(2, deep).has_value());
    ASSERT_TRUE(insert->run().has_value());
  }
  update("theme", "dark");
  for (int start = 0; start < 2; ++start) {  // the same at a later call, as at every start
    auto reply = host.call("get_settings");
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_EQ(reply.value, (Json{{"theme", "dark"}}));
  }
  // The user's next save replaces the damaged row.
  update("workspaceState", Json{{"view", "tasks"}});
  auto reply = host.call("get_settings");
  EXPECT_EQ(reply.value, (Json{{"theme", "dark"}, {"workspaceState", {{"view", "tasks"}}}}));
}

// Answers that reuse checked text must still follow what the table holds, whoever wrote it.
TEST_F(SettingsTest, ReadsFollowRowsChangedByOtherProgramsAfterAWrite) {
  update("workspaceState", Json{{"b", 1}, {"a", Json::array({1, 2})}});
  EXPECT_EQ(host.call("get_settings").value, (Json{{"workspaceState", {{"a", {1, 2}}, {"b", 1}}}}));
  const std::vector<std::pair<std::string, Json>> outside{
      {R"({"a":[1,2],"b":2})", Json{{"a", {1, 2}}, {"b", 2}}},
      {R"({ "b" : 1, "a" : [1, 2] })", Json{{"a", {1, 2}}, {"b", 1}}},
      {"{\n  \"b\": 1,\n  \"a\": [1, 2]\n}\n", Json{{"a", {1, 2}}, {"b", 1}}},  // on several lines
      {R"({"a":[1,2],"b":1)", R"({"a":[1,2],"b":1)"},  // cut short: not JSON, so a string
      {"", ""},
  };
  for (const auto& [text, want] : outside) {
    {
      auto c = open_direct(database_file(tmp));
      auto set = c.prepare("UPDATE settings SET valueJson = ?1 WHERE key = 'workspaceState'");
      ASSERT_TRUE(set.has_value());
      ASSERT_TRUE(set->bind(1, text).has_value());
      ASSERT_TRUE(set->run().has_value());
    }
    for (int again = 0; again < 2; ++again) {
      auto reply = host.call("get_settings");
      ASSERT_TRUE(reply.ok) << reply.error;
      EXPECT_EQ(reply.value, (Json{{"workspaceState", want}})) << text;
    }
  }
}

TEST_F(SettingsTest, MissingArgumentsAreTheDispatchErrors) {
  auto no_value = host.call("update_settings", {{"key", "k"}});
  EXPECT_EQ(no_value.error, "invalid args `value` for command `update_settings`: command update_settings missing "
                            "required key value");
  EXPECT_TRUE(rows("SELECT key FROM settings").empty());
}

// The database file is held under an exclusive lock while the host starts, so its
// initialisation cannot finish until the test lets go: the first answer is certain.
TEST(SettingsStartUp, StillInitializingTurnsIntoSuccess) {
  TempDir tmp;
  HeldDatabase held(tmp.path());
  HostClient host({{"XDG_DATA_HOME", tmp.path().string()}});
  auto early = host.call("get_settings");
  EXPECT_FALSE(early.ok);
  EXPECT_EQ(early.error, "Database is still initializing");
  auto early_write = host.call("update_settings", {{"key", "k"}, {"value", 1}});
  EXPECT_EQ(early_write.error, "Database is still initializing");
  held.release();

  auto ready = host.call_until_ready("get_settings");
  ASSERT_TRUE(ready.ok) << ready.error;
  EXPECT_EQ(ready.value, Json::object());
  auto write = host.call("update_settings", {{"key", "k"}, {"value", 1}});
  EXPECT_TRUE(write.ok) << write.error;
}

}  // namespace
}  // namespace tandrel::test
