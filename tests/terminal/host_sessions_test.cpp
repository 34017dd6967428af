// What a pane announces and what it leaves behind, through tandrel-host: the terminal a pane
// describes to its programs, the programs a pane started (in its process group or out of it)
// after the pane's kill and after each way the host can end, and the program holding a pane's
// terminal.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "pane_events.h"
#include "support/processes.h"

namespace tandrel::test {
namespace {

// Live processes (zombies left out) whose command line holds `mark`, with that command line.
std::vector<std::pair<pid_t, std::string>> processes_marked(const std::string& mark) {
  std::vector<std::pair<pid_t, std::string>> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string line = proc_file_text(entry.path() / "cmdline");
    if (line.find(mark) == std::string::npos) continue;
    const std::string stat = proc_file_text(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z') continue;
    std::replace(line.begin(), line.end(), '\0', ' ');
    found.emplace_back(std::stoi(name), line);
  }
  return found;
}

std::string describe(const std::vector<std::pair<pid_t, std::string>>& processes) {
  std::string out;
  for (const auto& [pid, line] : processes) out += std::to_string(pid) + ": " + line + "\n";
  return out;
}

// A text no other process on the machine carries.
std::string unique_mark() {
  std::random_device random;
  return "pane-leftover-" + std::to_string(::getpid()) + "-" + std::to_string(random()) + std::to_string(random());
}

// Polls until no live process holds `mark` (a generous limit).
bool wait_none_marked(const std::string& mark) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    if (processes_marked(mark).empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

enum class Ending { KillProcess, InputClosed, Terminated, Killed };

const char* ending_name(Ending ending) {
  switch (ending) {
    case Ending::KillProcess: return "kill_process";
    case Ending::InputClosed: return "the host's input closed";
    case Ending::Terminated: return "SIGTERM to the host";
    case Ending::Killed: return "SIGKILL to the host";
  }
  return "";
}

// The shells a pane may run here: sh and bash always, zsh where it is installed.
std::vector<std::string> installed_shells() {
  std::vector<std::string> shells{"/bin/sh", "/bin/bash"};
  for (const char* zsh : {"/usr/bin/zsh", "/bin/zsh"}) {
    if (::access(zsh, X_OK) == 0) {
      shells.push_back(zsh);
      break;
    }
  }
  return shells;
}

class PaneLeftovers : public ::testing::Test {
 protected:
  TempDir data;
  TempDir home;  // start-up files of the shells: empty, so none runs this machine's
  TempDir work;
  const std::string mark = unique_mark();

  PaneLeftovers() {
    for (const char* file : {".zshrc", ".bashrc", ".profile"}) home.write(file, "");
  }
  ~PaneLeftovers() override {
    // Whatever a failed case left goes with it.
    for (const auto& [pid, line] : processes_marked(mark)) ::kill(pid, SIGKILL);
  }

  // A program of its own name for each job form: `sleep` under a name holding the mark, so each
  // leftover shows which form it came from.
  std::string marked_sleep(const std::string& form) {
    const auto link = work.path() / (mark + "-" + form);
    std::filesystem::create_symlink("/bin/sleep", link);
    return link.string();
  }

  // Starts `shell` in a pane and, from it, one job of each form that leaves a shell's own
  // group: a background job, one a subshell started (so no job of the shell's), one that
  // ignores the hang-up, one that ignores the hang-up and the terminate signal, and one two
  // forks away. Returns once all of them run.
  ::testing::AssertionResult start_jobs(HostClient& host, const std::string& shell, const std::string& tag) {
    auto spawned = host.call("spawn_shell", {{"paneId", "p"}, {"cwd", work.path().string()}, {"shell", shell}});
    if (!spawned.ok) return ::testing::AssertionFailure() << spawned.error;
    // The prompt: the shell reads what is typed from here on.
    if (!host.wait_event([](const HostEvent& e) { return e.name == "terminal-output"; })) {
      return ::testing::AssertionFailure() << "the shell never printed";
    }
    const std::string line = marked_sleep(tag + "-bg") + " 1000 & (" + marked_sleep(tag + "-sub") + " 1000 &); " +
                             "(trap '' HUP; " + marked_sleep(tag + "-nohup") + " 1000 &); " +
                             "(trap '' HUP TERM; " + marked_sleep(tag + "-deaf") + " 1000 &); " +
                             "sh -c 'sh -c \"" + marked_sleep(tag + "-double") + " 1000 &\" &'\r";
    auto typed = host.call("write_to_process", {{"paneId", "p"}, {"input", line}});
    if (!typed.ok) return ::testing::AssertionFailure() << typed.error;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (processes_marked(mark + "-" + tag).size() < 5) {
      if (std::chrono::steady_clock::now() > deadline) {
        return ::testing::AssertionFailure() << "the jobs did not all start:\n" << describe(processes_marked(mark));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return ::testing::AssertionSuccess();
  }

  void run_case(Ending ending) {
    for (const auto& shell : installed_shells()) {
      const std::string tag = std::filesystem::path(shell).filename().string();
      SCOPED_TRACE(tag + ", " + ending_name(ending));
      HostClient host({{"XDG_DATA_HOME", data.path().string()}, {"HOME", home.path().string()}, {"SHELL", shell}});
      ASSERT_TRUE(start_jobs(host, shell, tag));
      const std::string jobs = mark + "-" + tag;
      switch (ending) {
        case Ending::KillProcess: {
          auto kill = host.call("kill_process", {{"paneId", "p"}});
          ASSERT_TRUE(kill.ok) << kill.error;
          // The reply comes once everything the pane started has ended.
          EXPECT_EQ(describe(processes_marked(jobs)), "");
          EXPECT_TRUE(host.call("get_cwds").ok);  // the host itself goes on
          break;
        }
        case Ending::InputClosed:
          EXPECT_EQ(host.close_and_wait(std::chrono::seconds(30)), 0);
          EXPECT_EQ(describe(processes_marked(jobs)), "");
          break;
        case Ending::Terminated:
          ASSERT_EQ(::kill(host.pid(), SIGTERM), 0);
          EXPECT_EQ(host.wait_exit(std::chrono::seconds(30)), 128 + SIGTERM);
          EXPECT_EQ(describe(processes_marked(jobs)), "");
          break;
        case Ending::Killed:
          // Nothing of the host runs after this; what ends the jobs must outlive it.
          ASSERT_EQ(::kill(host.pid(), SIGKILL), 0);
          EXPECT_EQ(host.wait_exit(std::chrono::seconds(30)), 128 + SIGKILL);
          EXPECT_TRUE(wait_none_marked(jobs)) << describe(processes_marked(jobs));
          break;
      }
    }
  }
};

TEST_F(PaneLeftovers, KillProcessEndsEverythingThePaneStarted) { run_case(Ending::KillProcess); }
TEST_F(PaneLeftovers, TheEndOfTheHostsInputEndsEverythingPanesStarted) { run_case(Ending::InputClosed); }
TEST_F(PaneLeftovers, TerminatingTheHostEndsEverythingPanesStarted) { run_case(Ending::Terminated); }
TEST_F(PaneLeftovers, KillingTheHostStillEndsEverythingPanesStarted) { run_case(Ending::Killed); }

TEST_F(PaneLeftovers, JobsOfAPaneWhoseShellHasExitedEndWithTheHost) {
  // The shell is gone and its pane with it; the job it left, cut off from the terminal, is
  // still the pane's.
  HostClient host({{"XDG_DATA_HOME", data.path().string()}, {"HOME", home.path().string()}});
  const std::string job = marked_sleep("orphan");
  const auto script = write_script(work, "leave.sh", "trap '' HUP; " + job + " 1000 </dev/null >/dev/null 2>&1 &");
  ASSERT_TRUE(host.call("spawn_shell", {{"paneId", "gone"}, {"cwd", work.path().string()}, {"shell", script}}).ok);
  const auto id = wait_running(host, "gone").value_or(0);
  EXPECT_EQ(collect_until_end(host, "gone", id).status, "exited");
  ASSERT_EQ(processes_marked(job).size(), 1u);
  EXPECT_EQ(host.close_and_wait(std::chrono::seconds(30)), 0);
  EXPECT_EQ(describe(processes_marked(job)), "");
}

TEST(HostPaneTerminal, PanesDescribeA256ColourTerminalWhateverTheHostRunsIn) {
  struct Case {
    std::string term;       // the host's TERM ("" unset)
    std::string colorterm;  // the host's COLORTERM ("" unset)
  };
  const std::vector<Case> cases{{"xterm", ""}, {"dumb", ""}, {"", ""}, {"linux", "24bit"}};
  for (const auto& c : cases) {
    SCOPED_TRACE("TERM=" + c.term + " COLORTERM=" + c.colorterm);
    TempDir data, work;
    HostClient host({{"XDG_DATA_HOME", data.path().string()}, {"TERM", c.term}, {"COLORTERM", c.colorterm}});
    // tput reads the terminal's entry from the system's terminfo: 256 only when it is there.
    const auto script = write_script(work, "describe.sh",
                                     "echo \"term=$TERM colorterm=$COLORTERM colors=$(tput colors 2>&1)\"; "
                                     "infocmp >/dev/null 2>&1 && echo entry-found");
    ASSERT_TRUE(host.call("spawn_shell", {{"paneId", "t"}, {"cwd", work.path().string()}, {"shell", script}}).ok);
    const auto id = wait_running(host, "t").value_or(0);
    const auto text = collect_until_end(host, "t", id).text();
    EXPECT_NE(text.find("term=xterm-256color colorterm=truecolor colors=256\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("entry-found"), std::string::npos) << text;
  }
}

class PaneForeground : public ::testing::Test {
 protected:
  TempDir data;
  TempDir home;
  TempDir work;
  PaneForeground() {
    for (const char* file : {".zshrc", ".bashrc", ".profile"}) home.write(file, "");
  }

  // The pane's next `terminal-foreground` for `program`. The shell's child holds the terminal
  // for a moment before it becomes the program, and may be reported as such on the way.
  std::optional<HostEvent> wait_foreground(HostClient& host, const std::string& pane, const std::string& program) {
    return host.wait_event([&](const HostEvent& e) {
      return e.name == "terminal-foreground" && e.payload.value("paneId", std::string()) == pane &&
             e.payload.value("program", std::string()) == program;
    });
  }
};

TEST_F(PaneForeground, TheShellAtItsPromptAndTheProgramItRuns) {
  for (const auto& shell : installed_shells()) {
    const std::string name = std::filesystem::path(shell).filename().string();
    SCOPED_TRACE(name);
    HostClient host({{"XDG_DATA_HOME", data.path().string()}, {"HOME", home.path().string()}});
    ASSERT_TRUE(host.call("spawn_shell", {{"paneId", "f"}, {"cwd", work.path().string()}, {"shell", shell}}).ok);

    auto at_prompt = host.call("get_pane_foreground", {{"paneId", "f"}});
    ASSERT_TRUE(at_prompt.ok) << at_prompt.error;
    EXPECT_EQ(at_prompt.line.substr(at_prompt.line.find("\"ok\":")),
              "\"ok\":{\"paneId\":\"f\",\"atShell\":true,\"program\":\"" + name + "\"}}");

    // A program the shell runs, and one a subshell runs (the group's leader a copy of the shell).
    for (const std::string command : {"sleep 2", "(sleep 2; true)"}) {
      SCOPED_TRACE(command);
      ASSERT_TRUE(host.call("write_to_process", {{"paneId", "f"}, {"input", command + "\r"}}).ok);
      auto started = wait_foreground(host, "f", "sleep");
      ASSERT_TRUE(started) << "no event for the program";
      EXPECT_EQ(started->payload.dump(), R"({"paneId":"f","atShell":false,"program":"sleep"})");
      auto running = host.call("get_pane_foreground", {{"paneId", "f"}});
      EXPECT_EQ(running.value, Json({{"paneId", "f"}, {"atShell", false}, {"program", "sleep"}}));

      auto back = wait_foreground(host, "f", name);
      ASSERT_TRUE(back) << "no event for the shell's return";
      EXPECT_EQ(back->payload["atShell"], true);
      EXPECT_EQ(host.call("get_pane_foreground", {{"paneId", "f"}}).value,
                Json({{"paneId", "f"}, {"atShell", true}, {"program", name}}));
    }
  }
}

TEST_F(PaneForeground, APaneWithoutAShellIsNeverAtItsShell) {
  HostClient host({{"XDG_DATA_HOME", data.path().string()}});
  const auto script = write_script(work, "agent.sh", "exec sleep 1000");
  ASSERT_TRUE(host.call("spawn_shell", {{"paneId", "one"}, {"cwd", work.path().string()}, {"shell", script}}).ok);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  Json reply;
  do {
    reply = host.call("get_pane_foreground", {{"paneId", "one"}}).value;
  } while (reply["program"] != "sleep" && std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(reply, Json({{"paneId", "one"}, {"atShell", false}, {"program", "sleep"}}));

  EXPECT_TRUE(host.call("get_pane_foreground", {{"paneId", "none"}}).value.is_null());
  ASSERT_TRUE(host.call("kill_process", {{"paneId", "one"}}).ok);
  EXPECT_TRUE(host.call("get_pane_foreground", {{"paneId", "one"}}).value.is_null());
}

}  // namespace
}  // namespace tandrel::test
