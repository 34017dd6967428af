// The app's reads of the keyring against sessions where reading could ask the user something:
// no default keyring, a locked one, no Secret Service at all. Each case runs its own session
// bus (and gnome-keyring), watched by dbus-monitor: no read may unlock, create a collection or
// bring up a prompt, and every read-only command answers as for "nothing stored".
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/host_client.h"
#include "support/processes.h"
#include "support/temp_dir.h"

extern char** environ;

namespace tandrel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs `argv` with `input` on its standard input; its standard output, or nullopt when it
// did not exit with status 0.
std::optional<std::string> run(const std::vector<std::string>& argv, const std::string& input = "") {
  std::string out;
  if (run_program(argv, input, &out, ChildStderr::Discard) != 0) return std::nullopt;
  return out;
}

enum class Keyring { NoDefaultCollection, LockedLogin, NoServiceAtAll };

const char* name_of(Keyring k) {
  switch (k) {
    case Keyring::NoDefaultCollection: return "no default collection";
    case Keyring::LockedLogin: return "locked login collection";
    case Keyring::NoServiceAtAll: return "no session bus";
  }
  return "";
}

constexpr const char* kService = "org.freedesktop.secrets";
constexpr const char* kServicePath = "/org/freedesktop/secrets";
constexpr const char* kLogin = "/org/freedesktop/secrets/collection/login";

// One private desktop session: its own HOME and runtime folder, its own bus, and gnome-keyring
// in the state asked for, started by the bus as a desktop would.
class Session {
 public:
  explicit Session(Keyring state) {
    const auto& root = tmp_.path();
    use_private_home(root);
    if (state == Keyring::NoServiceAtAll) {
      address_ = "unix:path=" + (root / "runtime" / "no-bus-here").string();
      setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
      return;
    }
    start_bus();
    if (state == Keyring::LockedLogin) {
      // A login keyring holding one of the app's entries, then locked as after a screen lock.
      EXPECT_TRUE(run({"gnome-keyring-daemon", "--unlock", "--components=secrets"}, "test-password"));
      EXPECT_TRUE(run({"secret-tool", "store", "--label=key", "service", "dev.tandrel.app", "account", "corvane-api-key"},
                      "stored-key"));
      EXPECT_TRUE(run({"secret-tool", "store", "--label=env", "service", "dev.tandrel.app", "account",
                       "provider-account:codex-primary"},
                      R"({"OPENAI_API_KEY":"sk-stored"})"));
      EXPECT_TRUE(gdbus({"--object-path", kServicePath, "--method", "org.freedesktop.Secret.Service.Lock",
                         std::string("['") + kLogin + "']"}));
      EXPECT_TRUE(login_locked());
    } else {
      // The bus starts the keyring on the first call, with no login keyring in this HOME.
      EXPECT_TRUE(collections());
    }
  }

  const std::string& address() const { return address_; }
  const fs::path& root() const { return tmp_.path(); }

  std::optional<std::string> gdbus(std::vector<std::string> args) const {
    std::vector<std::string> argv{"gdbus", "call", "--session", "--dest", kService};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv);
  }
  std::optional<std::string> collections() const {
    return gdbus({"--object-path", kServicePath, "--method", "org.freedesktop.DBus.Properties.Get",
                  "org.freedesktop.Secret.Service", "Collections"});
  }
  bool login_locked() const {
    auto locked = gdbus({"--object-path", kLogin, "--method", "org.freedesktop.DBus.Properties.Get",
                         "org.freedesktop.Secret.Collection", "Locked"});
    return locked && locked->find("true") != std::string::npos;
  }

  // Starts recording every message on the bus; the record is complete up to the mark once
  // `marked_record` returns.
  void start_watching() {
    const std::string file = (tmp_.path() / "bus.log").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv{const_cast<char*>("dbus-monitor"), const_cast<char*>("--session"), nullptr};
    pid_t pid;
    ASSERT_EQ(posix_spawnp(&pid, "dbus-monitor", &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    monitor_ = Child(pid);
    ASSERT_TRUE(wait_for_in_record("member=GetId"));
  }
  std::string marked_record() {
    EXPECT_TRUE(wait_for_in_record("member=ReloadConfig"));
    return read_text(tmp_.path() / "bus.log");
  }

 private:
  // A call of its own kind marks a point in the record: once it shows, everything the bus
  // carried before it shows too.
  bool wait_for_in_record(const std::string& member) {
    const std::string method = member == "member=GetId" ? "org.freedesktop.DBus.GetId" : "org.freedesktop.DBus.ReloadConfig";
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      run({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus", method});
      if (read_text(tmp_.path() / "bus.log").find(member) != std::string::npos) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  void start_bus() {
    auto bus = start_session_bus();
    ASSERT_TRUE(bus) << bus.error();
    bus_ = std::move(bus->daemon);
    address_ = std::move(bus->address);
  }

  TempDir tmp_;
  std::string address_;
  Child bus_;      // the keyring daemon leaves with its bus
  Child monitor_;  // declared last: it stops first
};

// Lines of the record that ask the user something or change the keyrings.
std::vector<std::string> asking_calls(const std::string& record) {
  std::vector<std::string> found;
  for (const char* member : {"member=Unlock", "member=Prompt", "member=CreateCollection", "member=BeginPrompting"}) {
    for (std::size_t at = record.find(member); at != std::string::npos; at = record.find(member, at + 1)) {
      const auto start = record.rfind('\n', at);
      found.push_back(record.substr(start == std::string::npos ? 0 : start + 1, record.find('\n', at) - start));
    }
  }
  return found;
}

class QuietReads : public ::testing::TestWithParam<Keyring> {};

TEST_P(QuietReads, ReadOnlyCommandsAskNothingAndAnswerAsForNothingStored) {
  Session session(GetParam());
  const auto collections_before = session.collections();
  if (GetParam() != Keyring::NoServiceAtAll) session.start_watching();

  TempDir data;
  HostClient host{{{"XDG_DATA_HOME", data.path().string()},
                   {"DBUS_SESSION_BUS_ADDRESS", session.address()},
                   {"CORVANE_API_KEY", ""},
                   {"CORVANE_API_BASE", "http://127.0.0.1:9"}}};
  auto status = host.call_until_ready("cloud_sync_status");
  ASSERT_TRUE(status.ok) << status.error;
  EXPECT_EQ(status.value["configured"], false);
  EXPECT_EQ(status.value["keySource"], "none");
  EXPECT_EQ(host.call("cloud_sync_api_key_status").value, Json::parse(R"({"configured": false, "source": "none"})"));

  auto now = host.call("cloud_sync_now");
  ASSERT_TRUE(now.ok) << now.error;
  EXPECT_EQ(now.value["configured"], false);
  EXPECT_EQ(now.value["keySource"], "none");

  auto check = host.call("verify_cloud_sync_api_key", Json::object());
  EXPECT_EQ(check.error, "No API key set");

  auto account = host.call("corvane_auth_status");
  ASSERT_TRUE(account.ok) << account.error;
  EXPECT_EQ(account.value["authenticated"], false);

  // The reason, in words, for the Settings page.
  auto store = host.call("credential_store_status");
  ASSERT_TRUE(store.ok) << store.error;
  ASSERT_TRUE(store.value["problem"].is_string()) << store.value.dump();
  const std::string problem = store.value["problem"];
  switch (GetParam()) {
    case Keyring::NoDefaultCollection:
      EXPECT_NE(problem.find("no default keyring"), std::string::npos) << problem;
      break;
    case Keyring::LockedLogin:
      EXPECT_NE(problem.find("locked"), std::string::npos) << problem;
      break;
    case Keyring::NoServiceAtAll:
      EXPECT_NE(problem.find("No keyring service"), std::string::npos) << problem;
      break;
  }

  // An agent's account values: nothing stored reads as none; a locked entry is an error, since
  // an agent started without its keys would go unnoticed.
  auto env = host.call("read_provider_account_env", {{"accountId", "codex-primary"}});
  if (GetParam() == Keyring::NoDefaultCollection) {
    EXPECT_TRUE(env.ok) << env.error;
    EXPECT_EQ(env.value, Json::object());
  } else {
    EXPECT_FALSE(env.ok);
    EXPECT_NE(env.error.find("Could not read the provider account environment"), std::string::npos) << env.error;
  }
  EXPECT_EQ(host.close_and_wait(), 0);

  if (GetParam() == Keyring::NoServiceAtAll) return;
  const std::string record = session.marked_record();
  // The record saw the host's reads, so what it lacks was not asked.
  EXPECT_NE(record.find("member=SearchItems"), std::string::npos);
  EXPECT_EQ(asking_calls(record), std::vector<std::string>{});
  EXPECT_EQ(session.collections(), collections_before);
  if (GetParam() == Keyring::LockedLogin) {
    EXPECT_TRUE(session.login_locked());
  }
}

INSTANTIATE_TEST_SUITE_P(Sessions, QuietReads,
                         ::testing::Values(Keyring::NoDefaultCollection, Keyring::LockedLogin, Keyring::NoServiceAtAll),
                         [](const auto& info) {
                           std::string name = name_of(info.param);
                           for (auto& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return name;
                         });

TEST(SaveWithoutDefaultKeyring, AsksOnceAndSaysWhyItWasNotSaved) {
  Session session(Keyring::NoDefaultCollection);
  session.start_watching();
  TempDir data;
  HostClient host{{{"XDG_DATA_HOME", data.path().string()},
                   {"DBUS_SESSION_BUS_ADDRESS", session.address()},
                   {"CORVANE_API_KEY", ""}}};
  // The session has no one to answer the dialog (no display), as when the user cancels it.
  auto saved = host.call_until_ready("set_cloud_sync_api_key", {{"apiKey", "typed-key"}}, "Database is still initializing",
                                     std::chrono::seconds(60));
  ASSERT_FALSE(saved.ok);
  EXPECT_EQ(saved.error.rfind("The keyring did not save it: no default keyring was created", 0), 0u) << saved.error;
  EXPECT_EQ(host.call("cloud_sync_api_key_status").value["source"], "none");
  EXPECT_EQ(host.close_and_wait(), 0);
  const auto asked = asking_calls(session.marked_record());
  std::size_t creates = 0;
  for (const auto& line : asked) creates += line.find("member=CreateCollection") != std::string::npos;
  EXPECT_EQ(creates, 1u) << ::testing::PrintToString(asked);
}

// Points this process's standard error at a file while it lives, so a host started meanwhile
// writes its log there.
class StderrToFile {
 public:
  explicit StderrToFile(const fs::path& file) : saved_(dup(2)) {
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
    close(fd);
  }
  ~StderrToFile() {
    dup2(saved_, 2);
    close(saved_);
  }

 private:
  int saved_;
};

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(SyncLoopWithoutKeyring, SaysOnceThatTheKeyCannotBeReadAndGoesOnAsWithoutAKey) {
  Session session(Keyring::NoServiceAtAll);
  TempDir data;
  const fs::path log = session.root() / "host.stderr";
  {
    std::optional<HostClient> host;
    {
      StderrToFile to_file(log);
      host.emplace(HostClient::Env{{"XDG_DATA_HOME", data.path().string()},
                                   {"DBUS_SESSION_BUS_ADDRESS", session.address()},
                                   {"CORVANE_API_KEY", ""},
                                   {"CORVANE_API_BASE", "http://127.0.0.1:9"}});
    }
    ASSERT_TRUE(host->call_until_ready("cloud_sync_status").ok);
    // The loop's first passes come 10 s after the start, one at once after the other, then
    // one every 10 s: wait for the first word, then through two more passes.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (read_text(log).find("[tandrel-cloud-sync]") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(200ms);
    }
    std::this_thread::sleep_for(12s);
    EXPECT_EQ(host->close_and_wait(), 0);
  }
  const std::string text = read_text(log);
  EXPECT_EQ(occurrences(text, "[tandrel-cloud-sync]"), 1u) << text;
  EXPECT_NE(text.find("No keyring service"), std::string::npos) << text;
  EXPECT_NE(text.find("syncing as without a key"), std::string::npos) << text;
}

}  // namespace
}  // namespace tandrel::test
