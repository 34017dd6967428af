// The child-process helper: status and output, both pipes drained together, /dev/null as
// standard input, PATH lookup on absolute entries only, start failures as the OS's text.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>

#include <filesystem>
#include <fstream>

#include "lib/process.h"
#include "support/temp_dir.h"

namespace tandrel::process {
namespace {

namespace fs = std::filesystem;

void write_script(const fs::path& file, const std::string& body) {
  std::ofstream(file) << "#!/bin/sh\n" << body;
  fs::permissions(file, fs::perms::owner_all);
}

TEST(RunProcess, ReportsExitStatusAndBothStreams) {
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
  EXPECT_EQ(r->out.size(), 40u * 65536u);
  EXPECT_EQ(r->err.size(), 40u * 65536u);
}

TEST(RunProcess, StandardInputIsDevNullAndExtraDescriptorsAreClosed) {
  // A descriptor opened here without close-on-exec must not reach the child.
  int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 3);
  const std::string fd = std::to_string(leaked);
  auto r = run_process("sh", {"-c", "cat; readlink /proc/self/fd/0; if [ -e /proc/$$/fd/" + fd + " ]; then echo leaked; fi"});
  ::close(leaked);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->success());
  EXPECT_EQ(r->out, "/dev/null\n");
}

TEST(RunProcess, MergedStderrArrivesInTheOutput) {
  RunOptions options;
  options.merge_stderr = true;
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
  auto r = run_process("sh", {"-c", "pwd; echo $TANDREL_PROCESS_TEST; echo ${HOME-unset}"}, options);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->out, fs::canonical(dir.path()).string() + "\nset\nunset\n");
}

TEST(RunProcess, SignalledChildIsReportedAsSuch) {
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
  for (const auto& c : cases) {
    RunOptions options;
    options.cwd = c.cwd;
    auto r = run_process(c.program, {"-c", "true"}, options);
    ASSERT_FALSE(r) << c.program;
    EXPECT_EQ(r.error(), "No such file or directory (os error 2)") << c.program;
  }
}

TEST(FindProgram, UsesOnlyAbsolutePathEntries) {
  test::TempDir dir;
  fs::create_directories(dir.path() / "bin");
  write_script(dir.path() / "bin" / "tool", "echo found\n");
  const std::string abs = (dir.path() / "bin").string();

  // A relative entry naming the same folder is never searched.
  fs::path old = fs::current_path();
  fs::current_path(dir.path());
  auto relative = find_program("tool", "bin:.:");
  auto absolute = find_program("tool", "bin:" + abs);
  fs::current_path(old);

  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error(), "No such file or directory (os error 2)");
  ASSERT_TRUE(absolute) << absolute.error();
  EXPECT_EQ(*absolute, fs::path(abs) / "tool");

  RunOptions options;
  options.set_env = {{"PATH", abs}};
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
  auto found = find_program("tool", (dir.path() / "a").string() + ":" + (dir.path() / "b").string() + ":" +
                                        (dir.path() / "c").string());
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found, dir.path() / "c" / "tool");
}

}  // namespace
}  // namespace tandrel::process
