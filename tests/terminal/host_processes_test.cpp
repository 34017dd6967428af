// Pane processes through tandrel-host: spawning, input, replacement, kill, working
// directories, messages, reaping, and a pane whose child never reads its input.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <thread>

#include "pane_events.h"
#include "terminal/processes.h"

namespace tandrel::test {
namespace {

constexpr std::size_t kMaxLine = terminal::kMaxCommandLine;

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

// Ended: gone, or a zombie left to an init that does not collect orphans.
bool wait_ended(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    const char state = process_state(pid);
    if (state == 0 || state == 'Z') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST_F(HostProcesses, PanesThatStopReadingHoldNoWorkerAndKillEndsTheirWrites) {
  // More stuck panes than the pool has workers. Each pane's program never reads, and each
  // write is far more than the terminal buffers, so every write stays pending until its kill.
  constexpr int kPanes = 64;
  const std::string input(256 * 1024, 'x');
  const auto script = write_script(work, "deaf.sh", "stty raw; exec sleep 100000");
  auto pane = [](int i) { return "deaf-" + std::to_string(i); };
  std::vector<std::int64_t> spawns, writes;
  for (int i = 0; i < kPanes; ++i) spawns.push_back(host.send("spawn_shell", spawn_args(pane(i), script)));
  for (auto id : spawns) {
    auto spawned = host.wait_reply(id);
    ASSERT_TRUE(spawned && spawned->ok);
  }
  for (int i = 0; i < kPanes; ++i) writes.push_back(host.send("write_to_process", {{"paneId", pane(i)}, {"input", input}}));
  auto settings = host.call_until_ready("get_settings");
  EXPECT_TRUE(settings.ok) << settings.error;
  EXPECT_TRUE(host.call("update_settings", {{"key", "terminalFontSize"}, {"value", 14}}).ok);
  for (auto id : writes) EXPECT_FALSE(host.wait_reply(id, std::chrono::milliseconds(0))) << "a write was not stuck";

  // Past the bound on what may wait, a write hears why at once.
  auto over = host.call("write_to_process", {{"paneId", pane(0)}, {"input", std::string(terminal::kMaxPendingInput, 'y')}});
  EXPECT_NE(over.error.find("Input not sent: the program in this pane is not reading its input; "), std::string::npos)
      << over.error;

  // One write larger than the bound is refused whole, even by a pane that reads.
  ASSERT_TRUE(host.call("spawn_shell", spawn_args("reads", "/bin/sh")).ok);
  auto at_once = host.call("write_to_process", {{"paneId", "reads"}, {"input", std::string(terminal::kMaxPendingInput + 1, 'y')}});
  EXPECT_EQ(at_once.error, "Input not sent: " + std::to_string(terminal::kMaxPendingInput + 1) +
                               " bytes at once is more than a pane holds (at most " +
                               std::to_string(terminal::kMaxPendingInput) + " bytes)");

  std::vector<std::int64_t> kills;
  for (int i = 0; i < kPanes; ++i) kills.push_back(host.send("kill_process", {{"paneId", pane(i)}}));
  for (auto id : kills) {
    auto kill = host.wait_reply(id);
    ASSERT_TRUE(kill) << "a kill never answered";
    EXPECT_TRUE(kill->ok) << kill->error;
  }
  for (auto id : writes) {
    auto written = host.wait_reply(id);
    ASSERT_TRUE(written) << "a stuck write never ended";
    EXPECT_EQ(written->error, "Broken pipe (os error 32)");
  }
}

TEST_F(HostProcesses, RunCommandEndsTheLineWithCarriageReturnOnly) {
  // The pane's program reads raw bytes: two typed lines arrive as exactly what was typed.
  const auto script = write_script(work, "bytes.sh", "stty raw -echo; echo raw-now; head -c 8 | od -An -tx1; stty sane");
  ASSERT_TRUE(host.call("spawn_shell", spawn_args("cr", script)).ok);
  const auto id = wait_running(host, "cr").value_or(0);
  // Typed earlier, in line mode, the terminal itself would turn CR into LF.
  ASSERT_TRUE(wait_output("cr", id, "raw-now"));
  ASSERT_TRUE(host.call("run_command", {{"paneId", "cr"}, {"command", "abc"}, {"cwd", work.path().string()}}).ok);
  ASSERT_TRUE(host.call("run_command", {{"paneId", "cr"}, {"command", "xyz"}, {"cwd", work.path().string()}}).ok);
  EXPECT_NE(collect_until_end(host, "cr", id).text().find("61 62 63 0d 78 79 7a 0d"), std::string::npos);
}

class HostCommandLines : public HostProcesses {
 protected:
  // bash with no start-up files of this machine (HOME is an empty folder).
  TempDir bash_data;
  HostClient bash{{{"XDG_DATA_HOME", bash_data.path().string()}, {"SHELL", "/bin/bash"}, {"HOME", work.path().string()}}};

  HostReply run(HostClient& on, const std::string& pane, const std::string& command) {
    return on.call("run_command", {{"paneId", pane}, {"command", command}, {"cwd", work.path().string()}});
  }
  ::testing::AssertionResult wait_text(HostClient& on, const std::string& pane, const std::string& text) {
    std::string seen;
    while (seen.find(text) == std::string::npos) {
      auto e = on.wait_event([&](const HostEvent& e) { return e.name == "terminal-output" && is_pane_event(e, pane, {}); },
                             std::chrono::seconds(60));
      if (!e) return ::testing::AssertionFailure() << "the pane showed: " << ::testing::PrintToString(seen.substr(0, 2000));
      seen += e->payload["data"].get<std::string>();
    }
    return ::testing::AssertionSuccess();
  }
};

TEST_F(HostCommandLines, TheProgramALineStartsGetsNoStrayInput) {
  // The started program's first input is what is typed next, not a line feed left by Enter.
  ASSERT_TRUE(run(bash, "first", "head -c 1 | od -An -tx1").ok);
  ASSERT_TRUE(wait_text(bash, "first", "head -c 1 | od -An -tx1\r\n"));
  ASSERT_TRUE(bash.call("write_to_process", {{"paneId", "first"}, {"input", "Z\r"}}).ok);
  EXPECT_TRUE(wait_text(bash, "first", " 5a\r\n"));
}

TEST_F(HostCommandLines, LongLinesRunWholeOrAreRefusedWithTheirReason) {
  // Longer than line mode holds: typed into a shell that has just started, it runs whole, and
  // so does the next one typed into the live pane.
  for (const std::size_t length : {std::size_t{20 * 1024}, kMaxLine - 64}) {
    const std::string line = "x=" + std::string(length, 'a') + "; echo \"len-${#x}-end\"";
    auto ran = run(bash, "long", line);
    ASSERT_TRUE(ran.ok) << ran.error;
    EXPECT_TRUE(wait_text(bash, "long", "len-" + std::to_string(length) + "-end\r\n")) << length;
  }

  auto too_long = run(bash, "long", std::string(kMaxLine + 1, 'a'));
  EXPECT_EQ(too_long.error, "Command not run: it is " + std::to_string(kMaxLine + 1) +
                                " bytes long, and a command line may hold at most " + std::to_string(kMaxLine) + " bytes");
  auto broken = run(bash, "long", "echo one\n" + std::string(5000, 'a'));
  EXPECT_EQ(broken.error, "Command not run: a command with a line longer than 4094 bytes must be a single line");

  // A shell without a line editor reads in line mode, where the kernel would cut the line:
  // refused, after it had the time to get ready.
  const std::string dash_line = "echo " + std::string(5000, 'b');
  auto cut = run(host, "plain", dash_line);
  EXPECT_EQ(cut.error, "Command not run: it is " + std::to_string(dash_line.size()) +
                           " bytes long, and the program in the pane did not get ready to edit a line within 10 seconds "
                           "(it reads whole lines of at most 4095 bytes)");
  ASSERT_TRUE(run(host, "plain", "echo short-$((6*7))").ok);
  EXPECT_TRUE(wait_text(host, "plain", "short-42\r\n"));
}

TEST_F(HostCommandLines, KillEndsTheForegroundJobWithTheShell) {
  // A job that ignores the hang-up, as an agent busy in its pane may: the shell goes, and the
  // job must not stay behind without its terminal.
  const auto pid_file = work.path() / "job.pid";
  ASSERT_TRUE(run(bash, "job", "sh -c 'trap \"\" HUP; echo $$ > job.pid.new; mv job.pid.new job.pid; while :; do sleep 1; done'").ok);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!std::filesystem::exists(pid_file) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::ifstream pid_text(pid_file);
  pid_t job = 0;
  ASSERT_TRUE(pid_text >> job) << "the job never started";
  auto kill = bash.call("kill_process", {{"paneId", "job"}});
  EXPECT_TRUE(kill.ok) << kill.error;
  EXPECT_TRUE(wait_ended(job)) << "state " << process_state(job);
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
