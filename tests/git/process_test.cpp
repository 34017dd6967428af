// The child-process helper: status and output, both pipes drained together, /dev/null as
// standard input, PATH lookup on absolute entries only, start failures as the OS's text.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "lib/process.h"
#include "support/processes.h"
#include "support/temp_dir.h"

namespace tandrel::process {
namespace {

namespace fs = std::filesystem;

// Adds a /bin/sh first line and gives the owner read, write and execute rights, so find_program
// accepts the file; the plain ofstream file in the last test lacks this and is skipped.
void write_script(const fs::path& file, const std::string& body) {
  std::ofstream(file) << "#!/bin/sh\n" << body;
  fs::permissions(file, fs::perms::owner_all);
}

TEST(RunProcess, ReportsExitStatusAndBothStreams) {
  // printf adds no line feed, so the exact strings show that both streams come back separately and
  // untrimmed, and that exit 3 is reported as 3 rather than as a failure to run.
  auto r = run_process("sh", {"-c", "printf out; printf err >&2; exit 3"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_FALSE(r->success());
  EXPECT_EQ(r->out, "out");
  EXPECT_EQ(r->err, "err");
}

TEST(RunProcess, LargeOutputOnBothStreamsDoesNotStall) {
  // Far more than a pipe holds, written alternately, so reading one stream to its end before the
  // other would leave the child blocked.
  auto r = run_process("sh", {"-c", "i=0; while [ $i -lt 40 ]; do head -c 65536 /dev/zero; "
                                    "head -c 65536 /dev/zero >&2; i=$((i+1)); done"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->success());
  // 40 rounds of 65536 bytes is 2,621,440 bytes per stream; the exact sizes show nothing was
  // dropped from either pipe.
  EXPECT_EQ(r->out.size(), 40u * 65536u);
  EXPECT_EQ(r->err.size(), 40u * 65536u);
}

TEST(RunProcess, StandardInputIsDevNullAndExtraDescriptorsAreClosed) {
  // A descriptor opened here without close-on-exec must not reach the child.
  int leaked = ::open("/dev/null", O_RDONLY);
  // Descriptors 0 to 2 are the standard streams, so a fresh open lands at 3 or above; that makes
  // it an extra descriptor the child should not see.
  ASSERT_GE(leaked, 3);
  const std::string fd = std::to_string(leaked);
  // cat reads standard input and prints nothing when it is /dev/null; $$ is the shell itself, so
  // "leaked" would show the descriptor reached the child. The expected output is therefore exactly
  // "/dev/null\n".
  auto r = run_process("sh", {"-c", "cat; readlink /proc/self/fd/0; if [ -e /proc/$$/fd/" + fd + " ]; then echo leaked; fi"});
  ::close(leaked);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->success());
  EXPECT_EQ(r->out, "/dev/null\n");
}

TEST(RunProcess, MergedStderrArrivesInTheOutput) {
  RunOptions options;
  options.merge_stderr = true;
  // Both lines go down one pipe in the order they were written, so err stays empty.
  auto r = run_process("sh", {"-c", "echo one; echo two >&2"}, options);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->out, "one\ntwo\n");
  EXPECT_EQ(r->err, "");
}

TEST(RunProcess, WorkingFolderAndEnvironment) {
  test::TempDir dir;
  RunOptions options;
  options.cwd = dir.path();
  options.set_env = {{"TANDREL_PROCESS_TEST", "set"}};
  options.unset_env = {"HOME"};
  // ${HOME-unset} prints "unset" only when HOME is absent, not when it is empty, so the last line
  // shows that unset_env removed it.
  auto r = run_process("sh", {"-c", "pwd; echo $TANDREL_PROCESS_TEST; echo ${HOME-unset}"}, options);
  ASSERT_TRUE(r) << r.error();
  // Compared in canonical form, because the shell's pwd can report the folder with symbolic links
  // resolved.
  EXPECT_EQ(r->out, fs::canonical(dir.path()).string() + "\nset\nunset\n");
}

TEST(RunProcess, SignalledChildIsReportedAsSuch) {
  // The shell kills itself, so it never exits: exit_code stays empty and signal holds SIGTERM.
  auto r = run_process("sh", {"-c", "kill -TERM $$"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->exit_code.has_value());
  EXPECT_EQ(r->signal, SIGTERM);
  EXPECT_FALSE(r->success());
}

TEST(RunProcess, StartFailuresAreTheOperatingSystemsText) {
  test::TempDir dir;
  struct Case {
    std::string program;
    std::optional<fs::path> cwd;
  } cases[] = {
      {"tandrel-no-such-program", {}},
      {(dir.path() / "missing").string(), {}},
      {"sh", dir.path() / "missing-folder"},
      {"sh", fs::path()},
  };
  // The four cases are: a name not found on PATH, an absolute path that does not exist, an
  // existing program with a missing working folder, and an empty working folder. Each must give
  // the same ENOENT text.
  for (const auto& c : cases) {
    RunOptions options;
    options.cwd = c.cwd;
    auto r = run_process(c.program, {"-c", "true"}, options);
    ASSERT_FALSE(r) << c.program;
    EXPECT_EQ(r.error(), "No such file or directory (os error 2)") << c.program;
  }
}

// Processes whose command line holds `marker` (a number no other program would be given).
std::vector<pid_t> processes_with(const std::string& marker) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // Only all-digit names under /proc are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string cmdline = test::proc_file_text(entry.path() / "cmdline");
    // cmdline holds the arguments separated by NUL bytes, so a substring search finds a sleep
    // argument such as 1001.25.
    if (cmdline.find(marker) != std::string::npos) found.push_back(std::stoi(name));
  }
  return found;
}

// Waits (up to a generous limit) for those processes to be gone; the ones still there.
std::vector<pid_t> processes_left_with(const std::string& marker) {
  // 100 checks 50 ms apart allow about five seconds for the processes to end.
  for (int i = 0; i < 100 && !processes_with(marker).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return processes_with(marker);
}

TEST(RunProcess, TheTimeLimitEndsTheWholeGroup) {
  struct Case {
    const char* label;
    std::string script;
  } cases[] = {
      {"the child waits", "sleep 1001.25"},
      {"its helper holds the pipes", "sleep 1001.25 & wait"},
      {"its helper ignores SIGTERM", "trap '' TERM; sleep 1001.25 & wait"},
      {"the child closed its pipes", "exec >/dev/null 2>&1; sleep 1001.25"},
  };
  for (const auto& c : cases) {
    RunOptions options;
    // 300 ms is what the message renders as "0.3 seconds".
    options.time_limit = std::chrono::milliseconds(300);
    auto r = run_process("sh", {"-c", c.script}, options);
    ASSERT_FALSE(r) << c.label;
    EXPECT_EQ(r.error(), "sh did not finish within 0.3 seconds and was stopped") << c.label;
    // No sleep may survive in any case. This covers a background helper, one that ignores SIGTERM,
    // and one whose child no longer holds the pipes, so the group is ended as a whole and not only
    // the direct child.
    EXPECT_EQ(processes_left_with("1001.25"), std::vector<pid_t>{}) << c.label;
  }
}

TEST(RunProcess, OutputPastTheCapStopsTheChild) {
  RunOptions options;
  // error_cap 10 keeps "0123456789" from the 17-byte line on standard error; yes fills the
  // 100000-byte output cap.
  options.output_cap = 100000;
  options.error_cap = 10;
  options.time_limit = std::chrono::seconds(60);
  // Without the cap this would print for ever.
  auto r = run_process("sh", {"-c", "echo 0123456789abcdef >&2; yes 1001.5"}, options);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->out_cut);
  EXPECT_EQ(r->out.size(), 100000u);
  // "1001.5\n" is 7 bytes, so 14 bytes are its first two lines.
  EXPECT_EQ(r->out.substr(0, 14), "1001.5\n1001.5\n");
  EXPECT_EQ(r->err, "0123456789");
  // Hitting the cap must also end yes, which would otherwise print for ever.
  EXPECT_EQ(processes_left_with("1001.5"), std::vector<pid_t>{});

  // Under the cap nothing is cut.
  auto small = run_process("sh", {"-c", "printf 12345"}, options);
  ASSERT_TRUE(small) << small.error();
  EXPECT_FALSE(small->out_cut);
  EXPECT_EQ(small->out, "12345");
  EXPECT_TRUE(small->success());
}

TEST(RunProcess, HelpersLeftBehindEndWithTheChildUnlessTheyAreItsJob) {
  // A helper started in the background keeps the output pipes open after the child exits.
  const std::string script = "sleep 1002.5 & echo started";
  RunOptions options;
  options.time_limit = std::chrono::seconds(60);
  auto r = run_process("sh", {"-c", script}, options);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->out, "started\n");
  EXPECT_TRUE(r->success());
  // With the default end_group_at_exit, the sleep is gone once sh has exited.
  EXPECT_EQ(processes_left_with("1002.5"), std::vector<pid_t>{});

  // An opener's whole job is to start something that stays.
  options.end_group_at_exit = false;
  auto opener = run_process("sh", {"-c", script}, options);
  ASSERT_TRUE(opener) << opener.error();
  EXPECT_TRUE(opener->success());
  const auto stayed = processes_with("1002.5");
  EXPECT_EQ(stayed.size(), 1u);
  for (pid_t pid : stayed) ::kill(pid, SIGKILL);
}

TEST(FindProgram, UsesOnlyAbsolutePathEntries) {
  test::TempDir dir;
  fs::create_directories(dir.path() / "bin");
  write_script(dir.path() / "bin" / "tool", "echo found\n");
  const std::string abs = (dir.path() / "bin").string();

  // A relative entry naming the same folder is never searched.
  fs::path old = fs::current_path();
  fs::current_path(dir.path());
  // In "bin:.:" every entry is relative, including the empty last entry, so nothing is found even
  // though cwd/bin/tool exists.
  auto relative = find_program("tool", "bin:.:");
  auto absolute = find_program("tool", "bin:" + abs);
  fs::current_path(old);

  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error(), "No such file or directory (os error 2)");
  ASSERT_TRUE(absolute) << absolute.error();
  // The result is the absolute entry joined with the name.
  EXPECT_EQ(*absolute, fs::path(abs) / "tool");

  RunOptions options;
  options.set_env = {{"PATH", abs}};
  // The lookup uses the PATH given in set_env, since that is the only place naming this folder.
  auto ran = run_process("tool", {}, options);
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(ran->out, "found\n");
}

TEST(FindProgram, SkipsEntriesThatAreNotExecutableFiles) {
  test::TempDir dir;
  fs::create_directories(dir.path() / "a" / "tool");  // a folder of that name
  fs::create_directories(dir.path() / "b");
  std::ofstream(dir.path() / "b" / "tool") << "not executable";
  fs::create_directories(dir.path() / "c");
  write_script(dir.path() / "c" / "tool", "true\n");
  // The folders are searched in order a, b, c. The folder named tool and the file without execute
  // rights are passed over, and only c's script is returned.
  auto found = find_program("tool", (dir.path() / "a").string() + ":" + (dir.path() / "b").string() + ":" +
                                        (dir.path() / "c").string());
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found, dir.path() / "c" / "tool");
}

}  // namespace
}  // namespace tandrel::process
