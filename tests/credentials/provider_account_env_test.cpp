// Provider-account environments through the host: kept in the credential store, never in the
// database.
#include <gtest/gtest.h>

#include "keyring_session.h"
#include "support/host_client.h"
#include "support/temp_dir.h"

namespace tandrel::test {
namespace {

namespace fs = std::filesystem;

// Tests the host commands that keep provider-account environments in the keyring, checking results
// both through the host and directly with secret-tool under service dev.tandrel.app and account
// "provider-account:" plus the id. The fixture gives each test its own data folder through
// XDG_DATA_HOME, plus store and read helpers over the host's commands. The tests cover storing,
// replacing and removing per account, and refusing malformed environments without changing the
// kept entry. They also check that odd entries read as empty, that stored values stay out of every
// data file, and that every command fails when no store is reachable.
std::string stored_entry(const std::string& account_id) {
  std::string out;
  // The exit status is ignored, so a missing entry shows up as empty printed text, which the
  // removal checks rely on.
  run_program({"secret-tool", "lookup", "service", "dev.tandrel.app", "account", "provider-account:" + account_id}, "",
              &out);
  return out;
}

class ProviderAccountEnvTest : public ::testing::Test {
 protected:
  TempDir data;
  // The host runs with its data folder inside this test's temporary folder, so its database starts
  // fresh for each test.
  HostClient host{{{"XDG_DATA_HOME", data.path().string()}}};

  // The env is passed as given, null and non-objects included, so refusals can be exercised.
  HostReply store(const std::string& account, const Json& env) {
    return host.call("store_provider_account_env", {{"accountId", account}, {"env", env}});
  }
  // An account with no entry is expected to read as an empty object, not an error.
  Json read(const std::string& account) {
    auto reply = host.call("read_provider_account_env", {{"accountId", account}});
    EXPECT_TRUE(reply.ok) << reply.error;
    return reply.value;
  }
};

TEST_F(ProviderAccountEnvTest, StoresReadsReplacesAndDeletesPerAccount) {
  EXPECT_EQ(read("codex-primary"), Json::object());

  auto stored = store("codex-primary", {{"OPENAI_API_KEY", "sk-one"}, {"A_FIRST", "x y"}});
  ASSERT_TRUE(stored.ok) << stored.error;
  EXPECT_TRUE(stored.value.is_null());
  // Json equality ignores member order; the stored text below is where order is checked.
  EXPECT_EQ(read("codex-primary"), (Json{{"A_FIRST", "x y"}, {"OPENAI_API_KEY", "sk-one"}}));
  // The entry's secret is the env object's compact JSON, members in byte order.
  EXPECT_EQ(stored_entry("codex-primary"), R"({"A_FIRST":"x y","OPENAI_API_KEY":"sk-one"})");

  ASSERT_TRUE(store("claude-primary", {{"ANTHROPIC_API_KEY", "other"}}).ok);
  // Storing replaces the whole object, so A_FIRST is gone while the other account is untouched.
  ASSERT_TRUE(store("codex-primary", {{"OPENAI_API_KEY", "sk-two"}}).ok);
  EXPECT_EQ(read("codex-primary"), (Json{{"OPENAI_API_KEY", "sk-two"}}));
  EXPECT_EQ(read("claude-primary"), (Json{{"ANTHROPIC_API_KEY", "other"}}));

  // Both null and an empty object remove the entry; each pass stores first so the removal has
  // something to remove.
  for (const Json& removal : {Json(nullptr), Json::object()}) {
    ASSERT_TRUE(store("codex-primary", {{"OPENAI_API_KEY", "again"}}).ok);
    auto removed = store("codex-primary", removal);
    ASSERT_TRUE(removed.ok) << removed.error;
    EXPECT_EQ(read("codex-primary"), Json::object()) << removal.dump();
    EXPECT_EQ(stored_entry("codex-primary"), "");
  }
  // Removing an entry that is not there succeeds.
  EXPECT_TRUE(store("never-stored", nullptr).ok);
  EXPECT_EQ(read("claude-primary"), (Json{{"ANTHROPIC_API_KEY", "other"}}));
}

TEST_F(ProviderAccountEnvTest, AnEnvThatIsNotAnObjectOfTextIsRefusedAndNothingChanges) {
  ASSERT_TRUE(store("acct", {{"KEY", "kept"}}).ok);
  struct Case {
    const char* env;
    const char* error;
  };
  const Case cases[] = {
      {R"("KEY=value")", "The provider account environment must be an object of text values"},
      {R"([["KEY", "value"]])", "The provider account environment must be an object of text values"},
      {"42", "The provider account environment must be an object of text values"},
      {R"({"KEY": "v", "PORT": 8080})", "The provider account environment value of PORT must be text"},
      {R"({"KEY": null})", "The provider account environment value of KEY must be text"},
      {R"({"NESTED": {"a": "b"}})", "The provider account environment value of NESTED must be text"},
      // Names and values a launch could not set are refused when stored, blank values too.
      {R"({"A=B": "v"})", "Environment variable name is not valid: A=B"},
      {R"({"A=B": "  "})", "Environment variable name is not valid: A=B"},
      {R"({"": "v"})", "Environment variable name is not valid: "},
      {R"({"K": "a\u0000b"})", "The value of K holds a NUL character"},
  };
  // Every case is tried against the entry KEY=kept, and the final read shows none of them changed
  // it.
  for (const auto& c : cases) {
    auto reply = store("acct", Json::parse(c.env));
    EXPECT_FALSE(reply.ok) << c.env;
    EXPECT_EQ(reply.error, c.error) << c.env;
  }
  EXPECT_EQ(read("acct"), (Json{{"KEY", "kept"}}));
}

TEST_F(ProviderAccountEnvTest, AnEntryThatIsNotAnEnvObjectReadsAsEmpty) {
  // secret-tool store takes the secret on standard input; each pass overwrites the same entry, the
  // last holding a non-text value.
  for (const char* secret : {"not json", "[1,2]", R"({"KEY":5})"}) {
    ASSERT_EQ(run_program({"secret-tool", "store", "--label=x", "service", "dev.tandrel.app", "account",
                           "provider-account:odd"},
                          secret),
              0);
    EXPECT_EQ(read("odd"), Json::object()) << secret;
  }
}

TEST_F(ProviderAccountEnvTest, StoredValuesNeverReachTheDatabase) {
  // Waits until the host answers before storing anything.
  ASSERT_TRUE(host.call_until_ready("get_settings").ok);
  const std::string marker = "sk-never-in-the-database-5f3a";
  ASSERT_TRUE(store("codex-primary", {{"OPENAI_API_KEY", marker}}).ok);
  // The front end's own writes go on as usual beside it.
  ASSERT_TRUE(host.call("update_settings", {{"key", "workspaceState"}, {"value", {{"providerAccounts", Json::array()}}}})
                  .ok);
  auto settings = host.call("get_settings");
  ASSERT_TRUE(settings.ok) << settings.error;
  EXPECT_EQ(settings.value.dump().find(marker), std::string::npos);
  // The host must exit cleanly so that everything it wrote is on disk before the files are
  // scanned.
  EXPECT_EQ(host.close_and_wait(), 0);
  // Every file of the data folder, the database and any journal, byte for byte.
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(data.path())) {
    if (!entry.is_regular_file()) continue;
    ++files;
    EXPECT_EQ(read_text(entry.path()).find(marker), std::string::npos) << entry.path();
  }
  // Guards against a scan that passes only because the folder was empty.
  EXPECT_GE(files, 1u);
  // The value is still kept, only in the keyring.
  EXPECT_EQ(stored_entry("codex-primary"), R"({"OPENAI_API_KEY":")" + marker + R"("})");
}

// Without a reachable store every command says so: a read that answered {} would start an agent
// without its keys, and nobody would be told.
TEST(ProviderAccountEnvWithoutStore, EveryCommandFailsAndNoLaunchFileIsWritten) {
  TempDir data;
  TempDir runtime;
  // The runtime folder is owner-only, so the host can use it for launch files.
  fs::permissions(runtime.path(), fs::perms::owner_all);
  HostClient host({{"XDG_DATA_HOME", data.path().string()},
                   {"XDG_RUNTIME_DIR", runtime.path().string()},
                   {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (data.path() / "no-bus").string()}});
  auto read = host.call("read_provider_account_env", {{"accountId", "a"}});
  EXPECT_FALSE(read.ok);
  // rfind at position 0 tests for the prefix; the next check requires some detail after it.
  EXPECT_EQ(read.error.rfind("Could not read the provider account environment: ", 0), 0u) << read.error;
  EXPECT_GT(read.error.size(), std::string("Could not read the provider account environment: ").size());

  auto prepared = host.call("prepare_account_env", {{"accountId", "a"}});
  EXPECT_FALSE(prepared.ok);
  // Preparing a launch environment fails with the same message as the read.
  EXPECT_EQ(prepared.error, read.error);

  auto stored = host.call("store_provider_account_env", {{"accountId", "a"}, {"env", {{"K", "v"}}}});
  EXPECT_FALSE(stored.ok);
  EXPECT_FALSE(stored.error.empty());
  // The refusal must not echo the value being stored.
  EXPECT_EQ(stored.error.find("\"v\""), std::string::npos);

  std::vector<std::string> launch_files;
  // Any .env file here would be a launch file written despite the failures.
  for (const auto& e : fs::recursive_directory_iterator(runtime.path())) {
    if (e.path().extension() == ".env") launch_files.push_back(e.path().string());
  }
  EXPECT_EQ(launch_files, std::vector<std::string>{});
}

}  // namespace
}  // namespace tandrel::test
