// prepare_account_env through the host with a real Secret Service: the account's values reach
// a tool started by the typed launcher line, and nowhere else.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "support/host_client.h"
#include "support/temp_dir.h"

namespace tandrel {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSecret = "sk-test-'$(touch pwned)'-\"value\"";

std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The tests below need a Secret Service: they run inside this program started again under a
// private D-Bus session with an unlocked keyring, its output kept in a file (the session's
// daemons may outlive it and must not hold a pipe open).
constexpr const char* kInKeyring = "TANDREL_TEST_IN_KEYRING";

TEST(PrepareAccountEnv, RunsInAPrivateKeyring) {
  if (std::getenv(kInKeyring)) GTEST_SKIP() << "already inside";
  test::TempDir tmp;
  const fs::path log = tmp.path() / "inner.log";
  const std::string cmd = std::string(kInKeyring) + "=1 '" TANDREL_SOURCE_DIR "/tests/support/with-keyring.sh' '" +
                          fs::read_symlink("/proc/self/exe").string() +
                          "' --gtest_filter='PrepareAccountEnvInKeyring.*' </dev/null >'" + log.string() + "' 2>&1";
  const int status = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << test::read_text(log);
  const std::string inner = test::read_text(log);
  EXPECT_NE(inner.find("[  PASSED  ]"), std::string::npos) << inner;
  EXPECT_EQ(inner.find("[  FAILED  ]"), std::string::npos) << inner;
  EXPECT_EQ(inner.find("[  SKIPPED ]"), std::string::npos) << inner;
}

class PrepareAccountEnvInKeyring : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv(kInKeyring)) GTEST_SKIP() << "runs inside PrepareAccountEnv.RunsInAPrivateKeyring";
  }
};

TEST_F(PrepareAccountEnvInKeyring, ValuesReachTheToolOnlyThroughTheSingleUseFile) {
  test::TempDir tmp;
  fs::path out = tmp.path() / "tool-saw";
  fs::path tool = tmp.write("tool.sh", "#!/bin/sh\nprintf '%s' \"$OPENAI_API_KEY\" > '" + out.string() + "'\nprintf 'tool ran with %s args\\n' \"$#\"\n");
  fs::permissions(tool, fs::perms::owner_all);
  fs::create_directory(tmp.path() / "project");

  test::HostClient host({{"XDG_DATA_HOME", (tmp.path() / "data").string()}});
  auto stored = host.call_until_ready("store_provider_account_env",
                                      Json{{"accountId", "codex-primary"}, {"env", {{"OPENAI_API_KEY", kSecret}, {"UNUSED", "  "}}}});
  ASSERT_TRUE(stored.ok) << stored.error;

  auto prepared = host.call("prepare_account_env", Json{{"accountId", "codex-primary"}});
  ASSERT_TRUE(prepared.ok) << prepared.error;
  fs::path file = prepared.value.at("file").get<std::string>();
  fs::path launcher = prepared.value.at("launcher").get<std::string>();
  EXPECT_EQ(launcher.filename(), "tandrel-env-launcher");
  EXPECT_EQ(launcher.parent_path(), fs::path(TANDREL_HOST_PATH).parent_path());
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  const std::string line = quoted(launcher.string()) + " " + quoted(file.string()) + " " + quoted(tool.string()) + " one";
  auto ran = host.call("run_command", Json{{"paneId", "p1"}, {"command", line}, {"cwd", (tmp.path() / "project").string()}});
  ASSERT_TRUE(ran.ok) << ran.error;
  auto done = host.wait_event([](const test::HostEvent& e) {
    return e.name == "terminal-output" && e.payload.value("data", "").find("tool ran with 1 args") != std::string::npos;
  });
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(test::read_text(out), kSecret);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(fs::exists(tmp.path() / "project" / "pwned"));

  // Neither the pane's output nor the database holds the value.
  std::string output;
  for (const auto& e : host.events()) {
    if (e.name == "terminal-output") output += e.payload.value("data", "");
  }
  EXPECT_EQ(output.find("sk-test-"), std::string::npos);
  host.call("kill_process", Json{{"paneId", "p1"}});
  host.close_and_wait();
  for (const auto& entry : fs::recursive_directory_iterator(tmp.path() / "data")) {
    if (!entry.is_regular_file()) continue;
    EXPECT_EQ(test::read_text(entry.path()).find("sk-test-"), std::string::npos) << entry.path();
  }
}

TEST_F(PrepareAccountEnvInKeyring, AnAccountWithoutValuesStillGetsAnEmptyLaunchFile) {
  test::TempDir tmp;
  test::HostClient host({{"XDG_DATA_HOME", (tmp.path() / "data").string()}});
  auto prepared = host.call_until_ready("prepare_account_env", Json{{"accountId", "nobody"}});
  ASSERT_TRUE(prepared.ok) << prepared.error;
  EXPECT_EQ(test::read_text(prepared.value.at("file").get<std::string>()), "");
}

// Launch files hold the account's values: none outlives the instance that prepared it, whether
// it ends normally or is killed, while those of instances still running are kept.
TEST_F(PrepareAccountEnvInKeyring, LaunchFilesGoWhenTheirInstanceEnds) {
  test::TempDir tmp;
  auto start = [&](const std::string& name) {
    return std::make_unique<test::HostClient>(test::HostClient::Env{{"XDG_DATA_HOME", (tmp.path() / name).string()}});
  };
  auto prepare = [](test::HostClient& host) {
    auto prepared = host.call_until_ready("prepare_account_env", Json{{"accountId", "nobody"}});
    EXPECT_TRUE(prepared.ok) << prepared.error;
    return fs::path(prepared.value.at("file").get<std::string>());
  };

  auto ending = start("ending");
  const fs::path ended_file = prepare(*ending);
  ASSERT_TRUE(fs::exists(ended_file));
  EXPECT_EQ(ending->close_and_wait(), 0);
  EXPECT_FALSE(fs::exists(ended_file));
  EXPECT_FALSE(fs::exists(ended_file.parent_path()));

  auto killed = start("killed");
  const fs::path killed_file = prepare(*killed);
  auto running = start("running");
  const fs::path running_file = prepare(*running);
  ::kill(killed->pid(), SIGKILL);
  killed->close_and_wait();
  ASSERT_TRUE(fs::exists(killed_file));  // nothing of the killed host ran after the signal

  auto next = start("next");
  ASSERT_TRUE(next->call("detect_shells").ok);
  EXPECT_FALSE(fs::exists(killed_file));
  EXPECT_FALSE(fs::exists(killed_file.parent_path()));
  EXPECT_TRUE(fs::exists(running_file));  // its instance still runs and holds it
  struct stat st {};
  ASSERT_EQ(::stat(running_file.parent_path().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(running_file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(running->close_and_wait(), 0);
  EXPECT_FALSE(fs::exists(running_file));
}

}  // namespace
}  // namespace tandrel
