// Pane processes through tandrel-host: spawning, input, replacement, kill, working
// directories, messages, reaping, and a pane whose child never reads its input.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <thread>

#include "pane_events.h"

namespace tandrel::test {
namespace {

class HostProcesses : public ::testing::Test {
 protected:
  TempDir data;
  TempDir work;
  HostClient host{{{"XDG_DATA_HOME", data.path().string()}, {"SHELL", "/bin/sh"}}};

  Json spawn_args(const std::string& pane, const std::string& shell) {
    return {{"paneId", pane}, {"cwd", work.path().string()}, {"shell", shell}};
  }

  // Waits until the pane's output so far contains `text`.
  ::testing::AssertionResult wait_output(const std::string& pane, std::uint64_t id, const std::string& text) {
    std::string seen;
    while (seen.find(text) == std::string::npos) {
      auto e = host.wait_event([&](const HostEvent& e) { return e.name == "terminal-output" && is_pane_event(e, pane, id); });
      if (!e) return ::testing::AssertionFailure() << "the pane showed: " << ::testing::PrintToString(seen);
      seen += e->payload["data"].get<std::string>();
    }
    return ::testing::AssertionSuccess();
  }
};

// The state of a process from /proc ('Z' for a zombie), or 0 when it is gone.
char process_state(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return 0;
  auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() ? 0 : line[close + 2];
}

// Polls until the process is gone (collected), with a generous deadline.
bool wait_gone(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (process_state(pid) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST_F(HostProcesses, IdsCountSuccessfulSpawnsOnly) {
  const auto script = write_script(work, "quiet.sh", "exit 0");
  auto missing = host.call("spawn_shell", {{"paneId", "a"}, {"cwd", (work.path() / "nope").string()}, {"shell", script}});
  EXPECT_EQ(missing.error, "Working directory does not exist: " + (work.path() / "nope").string());
  auto unknown = host.call("spawn_shell", spawn_args("a", "no-such-program-here"));
  EXPECT_EQ(unknown.error, "Could not launch 'no-such-program-here' in " + work.path().string() +
                               ": No such file or directory (os error 2)");
  ASSERT_TRUE(host.call("spawn_shell", spawn_args("a", script)).ok);
  EXPECT_EQ(wait_running(host, "a"), 1u);
  ASSERT_TRUE(host.call("spawn_shell", spawn_args("b", script)).ok);
  EXPECT_EQ(wait_running(host, "b"), 2u);
}

TEST_F(HostProcesses, TextsWithNulAreRefused) {
  const std::string with_nul = work.path().string() + std::string("\0/x", 3);
  auto cwd = host.call("spawn_shell", {{"paneId", "n"}, {"cwd", with_nul}, {"shell", "/bin/sh"}});
  EXPECT_EQ(cwd.error, "Working directory does not exist: " + with_nul);
  auto program = host.call("spawn_shell", spawn_args("n", std::string("/bin/sh\0-x", 10)));
  EXPECT_EQ(program.error, "Could not launch '" + std::string("/bin/sh\0-x", 10) + "' in " + work.path().string() +
                               ": Invalid argument (os error 22)");
  EXPECT_TRUE(host.call("get_cwd", {{"paneId", "n"}}).value.is_null());
}

TEST_F(HostProcesses, ChildGetsThePaneAsItsTerminalAndNothingElse) {
  // Standard input is the pane (never the host's protocol), descriptors 0-2 only, its own
  // session, SIGPIPE at its default, the size asked for.
  const auto script = write_script(work, "probe.sh", R"(read line
echo "got:$line"
ls -1 /proc/self/fd | tr '\n' ' '; echo
stty size
yes | head -c 3; echo
echo "done")");
  ASSERT_TRUE(host.call("spawn_shell", {{"paneId", "io"}, {"cwd", work.path().string()}, {"shell", script},
                                        {"rows", 0}})
                  .ok);
  const auto id = wait_running(host, "io").value_or(0);
  ASSERT_TRUE(host.call("write_to_process", {{"paneId", "io"}, {"input", "typed text\r"}}).ok);
  auto run = collect_until_end(host, "io", id);
  EXPECT_EQ(run.status, "exited");
  const auto text = run.text();
  EXPECT_NE(text.find("got:typed text\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\r\n0 1 2 3 \r\n"), std::string::npos) << text;  // 3: the listing's own handle
  EXPECT_NE(text.find("\r\n32 120\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\r\ny\r\ny\r\ndone"), std::string::npos) << text;
  EXPECT_EQ(text.find("Broken pipe"), std::string::npos) << text;
}

TEST_F(HostProcesses, ResizeReachesTheTerminal) {
  const auto script = write_script(work, "size.sh", "read _; stty size");
  ASSERT_TRUE(host.call("spawn_shell", spawn_args("r", script)).ok);
  const auto id = wait_running(host, "r").value_or(0);
  ASSERT_TRUE(host.call("resize_terminal", {{"paneId", "r"}, {"cols", 0}, {"rows", 40}}).ok);
  ASSERT_TRUE(host.call("write_to_process", {{"paneId", "r"}, {"input", "\r"}}).ok);
  EXPECT_NE(collect_until_end(host, "r", id).text().find("40 0"), std::string::npos);
}

TEST_F(HostProcesses, UnknownPanes) {
  EXPECT_EQ(host.call("write_to_process", {{"paneId", "ghost"}, {"input", "x"}}).error, "No process for pane");
  auto resize = host.call("resize_terminal", {{"paneId", "ghost"}, {"cols", 80}, {"rows", 24}});
  EXPECT_TRUE(resize.ok && resize.value.is_null());
  auto kill = host.call("kill_process", {{"paneId", "ghost"}});
  EXPECT_TRUE(kill.ok && kill.value.is_null());
  EXPECT_TRUE(host.call("get_cwd", {{"paneId", "ghost"}}).value.is_null());
  auto cwds = host.call("get_cwds");
  EXPECT_TRUE(cwds.ok && cwds.value == Json::object());
  EXPECT_EQ(host.call("launch_agent_for_task", {{"agentId", "a"}, {"missionId", "m"}, {"taskId", "t"}, {"paneId", "p"}})
                .error,
            "Frontend has the live prompt context; falling back to run_command");
}

TEST_F(HostProcesses, SpawningTwiceReplacesTheFirstProcess) {
  ASSERT_TRUE(host.call("spawn_shell", spawn_args("twice", "/bin/sh")).ok);
  const auto first = wait_running(host, "twice").value_or(0);
  ASSERT_TRUE(host.call("spawn_shell", spawn_args("twice", "/bin/sh")).ok);
  const auto second = wait_running(host, "twice").value_or(0);
  EXPECT_EQ(second, first + 1);
  EXPECT_EQ(collect_until_end(host, "twice", first).status, "exited");
  // The old streaming thread has ended and left the new record alone.
  auto cwds = host.call("get_cwds");
  EXPECT_EQ(cwds.value, Json({{"twice", work.path().string()}}));
  ASSERT_TRUE(host.call("write_to_process", {{"paneId", "twice"}, {"input", "echo still-here\r"}}).ok);
  EXPECT_TRUE(wait_output("twice", second, "still-here\r\n"));
}

TEST_F(HostProcesses, KillLeavesThePaneEmptyAtOnce) {
  ASSERT_TRUE(host.call("spawn_shell", spawn_args("k", "/bin/sh")).ok);
  const auto id = wait_running(host, "k").value_or(0);
  EXPECT_EQ(host.call("get_cwd", {{"paneId", "k"}}).value, work.path().string());
  auto kill = host.call("kill_process", {{"paneId", "k"}});
  EXPECT_TRUE(kill.ok && kill.value.is_null()) << kill.error;
  EXPECT_TRUE(host.call("get_cwd", {{"paneId", "k"}}).value.is_null());
  EXPECT_EQ(host.call("write_to_process", {{"paneId", "k"}, {"input", "x"}}).error, "No process for pane");
  auto run = collect_until_end(host, "k", id);
  EXPECT_EQ(run.status, "exited");
  EXPECT_TRUE(run.message.is_null());
}

TEST_F(HostProcesses, RunCommandTypesIntoALivePaneOrStartsTheDefaultShell) {
  // Empty pane: the default shell ($SHELL) starts in the cwd, then reads the command.
  const auto real = work.path() / "real dir";
  std::filesystem::create_directory(real);
  std::filesystem::create_directory_symlink(real, work.path() / "link");
  const std::string quoted = " \t'" + (work.path() / "link").string() + "'\" ";
  auto first = host.call("run_command", {{"paneId", "rc"}, {"command", "pwd -P; echo first-$((40+2))"}, {"cwd", quoted}});
  ASSERT_TRUE(first.ok) << first.error;
  const auto id = wait_running(host, "rc").value_or(0);
  // Where the prompt falls among the echoed line and the output is the shell's timing.
  EXPECT_TRUE(wait_output("rc", id, real.string() + "\r\nfirst-42\r\n"));
  EXPECT_EQ(host.call("get_cwd", {{"paneId", "rc"}}).value, real.string());

  // Live pane: the command goes into the same shell; cwd and size are ignored.
  auto second = host.call("run_command", {{"paneId", "rc"}, {"command", "echo second-$$"}, {"cwd", "/nowhere"},
                                          {"cols", 10}, {"rows", 5}});
  ASSERT_TRUE(second.ok) << second.error;
  EXPECT_TRUE(wait_output("rc", id, "second-"));
  EXPECT_EQ(host.call("get_cwd", {{"paneId", "rc"}}).value, real.string());

  auto file = work.write("plain.txt", "x");
  auto bad = host.call("run_command", {{"paneId", "other"}, {"command", "true"}, {"cwd", " '" + file.string() + "' "}});
  EXPECT_EQ(bad.error, "Working directory does not exist: " + file.string());
}

TEST_F(HostProcesses, EndedChildrenAreCollected) {
  // Ends by itself.
  const auto script = write_script(work, "pid.sh", "echo \"pid=$$\"");
  ASSERT_TRUE(host.call("spawn_shell", spawn_args("z", script)).ok);
  const auto id = wait_running(host, "z").value_or(0);
  auto run = collect_until_end(host, "z", id);
  ASSERT_EQ(run.status, "exited");
  const auto at = run.text().find("pid=");
  ASSERT_NE(at, std::string::npos);
  const pid_t pid = std::stoi(run.text().substr(at + 4));
  EXPECT_TRUE(wait_gone(pid)) << "state " << process_state(pid);

  // Ignores the hang-up, so the kill's checks give up and the kill signal ends it.
  const auto stubborn = write_script(work, "stubborn.sh", "trap '' HUP; echo \"pid=$$\"; while :; do sleep 1; done");
  ASSERT_TRUE(host.call("spawn_shell", spawn_args("s", stubborn)).ok);
  const auto sid = wait_running(host, "s").value_or(0);
  ASSERT_TRUE(wait_output("s", sid, "\r\n"));
  std::string seen;
  for (const auto& e : host.events()) {
    if (e.name == "terminal-output" && is_pane_event(e, "s", sid)) seen += e.payload["data"].get<std::string>();
  }
  const pid_t spid = std::stoi(seen.substr(seen.find("pid=") + 4));
  ASSERT_TRUE(host.call("kill_process", {{"paneId", "s"}}).ok);
  EXPECT_EQ(collect_until_end(host, "s", sid).status, "exited");
  EXPECT_TRUE(wait_gone(spid)) << "state " << process_state(spid);
}

TEST_F(HostProcesses, APaneThatStopsReadingDoesNotHoldUpTheOthers) {
  // Raw mode, as a full-screen tool would have it: in line mode Linux drops the excess of an
  // overlong line instead of holding the writer.
  const auto script = write_script(work, "deaf.sh", "stty raw; exec sleep 1000");
  ASSERT_TRUE(host.call("spawn_shell", spawn_args("deaf", script)).ok);
  const auto id = wait_running(host, "deaf").value_or(0);
  const auto write = host.send("write_to_process", {{"paneId", "deaf"}, {"input", std::string(1 << 20, 'x')}});
  // The terminal echoes what it takes in: once the echo shows, the write is under way and
  // soon stuck on the full input queue.
  ASSERT_TRUE(wait_output("deaf", id, "xxxx"));

  EXPECT_TRUE(host.call("get_cwd", {{"paneId", "deaf"}}).ok);
  EXPECT_TRUE(host.call("resize_terminal", {{"paneId", "deaf"}, {"cols", 100}, {"rows", 30}}).ok);
  auto kill = host.call("kill_process", {{"paneId", "deaf"}});
  EXPECT_TRUE(kill.ok) << kill.error;
  EXPECT_TRUE(host.call("get_cwd", {{"paneId", "deaf"}}).value.is_null());
  auto other = host.call("spawn_shell", spawn_args("other", "/bin/sh"));
  EXPECT_TRUE(other.ok) << other.error;
  auto written = host.wait_reply(write);
  ASSERT_TRUE(written.has_value()) << "the stuck write never ended";
  EXPECT_EQ(written->error, "Broken pipe (os error 32)");
  EXPECT_EQ(collect_until_end(host, "deaf", id).status, "exited");
}

TEST(HostShells, DetectShellsReadsPathAndShellOfTheEnvironment) {
  TempDir data, bin;
  for (const char* name : {"bash", "fish"}) write_script(bin, name, "exit 0");
  const std::string bash = (bin.path() / "bash").string();
  const std::string fish = (bin.path() / "fish").string();
  {
    HostClient host({{"XDG_DATA_HOME", data.path().string()}, {"PATH", bin.path().string()}, {"SHELL", fish}});
    auto reply = host.call("detect_shells");
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_EQ(reply.value, Json::parse(R"([{"default":false,"id":"bash","label":"Bash","path":")" + bash +
                                       R"("},{"default":true,"id":"fish","label":"Fish","path":")" + fish + R"("}])"));
  }
  {
    HostClient host({{"XDG_DATA_HOME", data.path().string()}, {"PATH", (bin.path() / "none").string()}, {"SHELL", ""}});
    auto reply = host.call("detect_shells");
    EXPECT_EQ(reply.value, Json::parse(R"([{"default":true,"id":"default","label":"bash","path":"bash"}])"));
  }
}

TEST(HostShells, WithoutShellAndWithShellUnsetBashStarts) {
  TempDir data, work;
  // HOME points at an empty folder, so no start-up file of this machine's bash runs (one that
  // reads the terminal would eat the typed line).
  HostClient host({{"XDG_DATA_HOME", data.path().string()}, {"SHELL", ""}, {"HOME", work.path().string()}});
  ASSERT_TRUE(host.call("spawn_shell", {{"paneId", "b"}, {"cwd", work.path().string()}}).ok);
  const auto id = wait_running(host, "b").value_or(0);
  ASSERT_TRUE(host.call("write_to_process", {{"paneId", "b"}, {"input", "echo \"is-${BASH_VERSION:+bash}\"; exit\r"}}).ok);
  EXPECT_NE(collect_until_end(host, "b", id).text().find("is-bash\r\n"), std::string::npos);
}

}  // namespace
}  // namespace tandrel::test
