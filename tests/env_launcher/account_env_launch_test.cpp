// The launcher starts a tool with an account's variables taken from a private single-use file.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "provider_accounts/account_env.h"
#include "support/temp_dir.h"

// Lets posix_spawn pass the test process's own environment to the launcher unchanged.
extern char** environ;

namespace tandrel {
namespace {

namespace fs = std::filesystem;
using provider_accounts::EnvVars;

// status is the exit code, or -1 when the child could not be started or did not exit normally.
struct LaunchRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the launcher with `args` and collects what it (or the tool it became) printed.
LaunchRun run_launcher(const std::vector<std::string>& args) {
  // stdout and stderr each get their own pipe, and stdin comes from /dev/null, so the child never
  // waits on input.
  int out_pipe[2], err_pipe[2];
  EXPECT_EQ(::pipe(out_pipe), 0);
  EXPECT_EQ(::pipe(err_pipe), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  posix_spawn_file_actions_addclose(&actions, out_pipe[0]);
  posix_spawn_file_actions_addclose(&actions, err_pipe[0]);
  // argv[0] is the launcher path fixed at build time; the given arguments follow it.
  std::vector<std::string> all{TANDREL_ENV_LAUNCHER_PATH};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // data() yields writable pointers into strings that `all` keeps alive until the spawn returns.
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  LaunchRun run;
  // On a spawn failure the result keeps status -1 and empty output.
  if (rc != 0) return run;
  auto drain = [](int fd) {
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return text;
  };
  // Each read loop ends at end of file, which arrives once the child and whatever it executed have
  // exited, because the parent already closed its write ends.
  run.out = drain(out_pipe[0]);
  run.err = drain(err_pipe[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Death by a signal maps to -1, the same value as a failed spawn.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// Returns the permission bits, setuid, setgid and sticky included; lstat reports a link's own
// mode, not its target's, and a failed stat leaves st zeroed, giving 0.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

class EnvLaunch : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path() / "private";
    // mkdir fails if the folder exists, so every test starts with an empty 0700 folder.
    ASSERT_EQ(::mkdir(dir_.c_str(), 0700), 0);
    // The stand-in tool prints its arguments and the variables, each after a NUL.
    tool_ = tmp_.write("tool.sh",
                       "#!/bin/sh\n"
                       "printf '%s' \"$#\"\n"
                       "for a in \"$@\"; do printf '\\0%s' \"$a\"; done\n"
                       "printf '\\0%s\\0%s' \"${API_KEY-unset}\" \"${OTHER-unset}\"\n");
    // owner_all gives mode 0700, executable by the owner only.
    fs::permissions(tool_, fs::perms::owner_all);
  }
  test::TempDir tmp_;
  fs::path dir_;
  fs::path tool_;
};

TEST_F(EnvLaunch, ToolGetsTheValuesLiterallyAndTheFileIsGone) {
  // The value mixes quotes, command substitution, backticks, a variable, a backslash, shell
  // operators and a newline; receiving it byte for byte with no "pwned" file proves no shell
  // parsed it.
  const std::string hostile = "sk-'quoted' \"$(touch pwned)\" `id` $HOME \\ ;|&\nsecond=line";
  auto file = provider_accounts::write_env_file(dir_, EnvVars{{"API_KEY", hostile}, {"OTHER", "a=b"}});
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(file->parent_path(), dir_);
  EXPECT_EQ(mode_of(*file), 0600u);

  LaunchRun run = run_launcher({file->string(), tool_.string(), "one arg", "it's"});
  EXPECT_EQ(run.status, 0) << run.err;
  // The explicit lengths keep the embedded NULs: "2", NUL, "one arg", NUL, "it's", NUL is
  // 1+1+7+1+4+1 = 15 bytes, then the key value, then NUL plus "a=b" (4 bytes).
  EXPECT_EQ(run.out, std::string("2\0one arg\0it's\0", 15) + hostile + std::string("\0a=b", 4));
  EXPECT_FALSE(fs::exists(*file));
  EXPECT_FALSE(fs::exists(tmp_.path() / "pwned"));

  // Single use: a second start with the same line finds nothing and runs nothing.
  LaunchRun again = run_launcher({file->string(), tool_.string()});
  EXPECT_NE(again.status, 0);
  EXPECT_EQ(again.out, "");
  EXPECT_NE(again.err.find("cannot open the account environment file"), std::string::npos);
}

TEST_F(EnvLaunch, RefusesFilesThatAreNotPrivate) {
  // Each file is "API_KEY=x" plus its NUL terminator, 10 bytes; the cases are group-readable, a
  // link, no terminator, and a path that does not exist.
  auto open_file = tmp_.write("private/open.env", std::string("API_KEY=x\0", 10));
  fs::permissions(open_file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  auto target = tmp_.write("private/target.env", std::string("API_KEY=x\0", 10));
  fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);
  fs::create_symlink(target, dir_ / "link.env");
  auto malformed = tmp_.write("private/bad.env", "API_KEY=no-terminator");
  fs::permissions(malformed, fs::perms::owner_read | fs::perms::owner_write);

  for (const fs::path& file : {open_file, dir_ / "link.env", malformed, dir_ / "missing.env"}) {
    LaunchRun run = run_launcher({file.string(), tool_.string()});
    EXPECT_NE(run.status, 0) << file;
    EXPECT_EQ(run.out, "") << file;
    // Every refusal must carry the launcher's prefix and leave stdout empty, showing the tool
    // never ran.
    EXPECT_NE(run.err.find("tandrel-env-launcher: "), std::string::npos) << file;
  }
  // Neither a file readable by others nor a link's target is consumed.
  EXPECT_TRUE(fs::exists(open_file));
  EXPECT_TRUE(fs::exists(target));
}

TEST_F(EnvLaunch, MissingToolIsReportedWithoutValues) {
  auto file = provider_accounts::write_env_file(dir_, EnvVars{{"API_KEY", "sk-secret"}});
  ASSERT_TRUE(file);
  LaunchRun run = run_launcher({file->string(), (tmp_.path() / "no-such-tool").string()});
  // 127 is the shell's command-not-found code; the file must still be consumed and the secret kept
  // out of the message.
  EXPECT_EQ(run.status, 127);
  EXPECT_EQ(run.err.find("sk-secret"), std::string::npos);
  EXPECT_FALSE(fs::exists(*file));
}

TEST_F(EnvLaunch, StaleLaunchFilesAreSweptOnTheNextWrite) {
  auto stale = provider_accounts::write_env_file(dir_, EnvVars{{"API_KEY", "old"}});
  auto fresh = provider_accounts::write_env_file(dir_, EnvVars{{"API_KEY", "new"}});
  ASSERT_TRUE(stale && fresh);
  // UTIME_OMIT leaves the access time alone; the modification time is set ten lifetimes back, e.g.
  // 600 seconds if the lifetime were 60.
  struct timespec times[2] = {{0, UTIME_OMIT}, {std::time(nullptr) - 10 * provider_accounts::kEnvFileLifetimeSeconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, stale->c_str(), times, 0), 0);
  // A same-age file that is not a launch file must survive, limiting the sweep to the launcher's
  // own files.
  auto other = tmp_.write("private/keep-me.txt", "not ours");
  ASSERT_EQ(::utimensat(AT_FDCWD, other.c_str(), times, 0), 0);

  // An empty variable set still counts as a write and triggers the sweep.
  auto next = provider_accounts::write_env_file(dir_, EnvVars{});
  ASSERT_TRUE(next);
  EXPECT_FALSE(fs::exists(*stale));
  EXPECT_TRUE(fs::exists(*fresh));
  EXPECT_TRUE(fs::exists(other));
}

TEST(LaunchVariables, TakesNonBlankTextValuesAsTheyAre) {
  auto vars = provider_accounts::launch_variables(
      Json{{"A", " spaced value "}, {"BLANK", " \t"}, {"EMPTY", ""}, {"NUM", 5}, {"Z", "$X"}});
  ASSERT_TRUE(vars);
  EXPECT_EQ(*vars, (EnvVars{{"A", " spaced value "}, {"Z", "$X"}}));
  EXPECT_TRUE(provider_accounts::launch_variables(Json()).value().empty());

  // A name containing '=', an empty name, or a NUL in a name or value makes the whole conversion
  // fail, because none can be written as a NAME=value entry.
  for (const Json& bad : {Json{{"A=B", "x"}}, Json{{"", "x"}}, Json{{std::string("A\0B", 3), "x"}},
                          Json{{"A", std::string("x\0y", 3)}}}) {
    auto result = provider_accounts::launch_variables(bad);
    EXPECT_FALSE(result) << bad.dump();
  }
  // A blank entry with an odd name is simply not used.
  EXPECT_TRUE(provider_accounts::launch_variables(Json{{"A=B", " "}}).value().empty());
}

// Sets or removes one variable for a scope and afterwards restores the earlier value or its
// absence; only the name pointer is kept, so it must outlive the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    // The old value is copied at once because setenv may reuse the storage getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(PrivateEnvDir, UsesThePrivateRuntimeFolderElseOneUnderTmp) {
  test::TempDir tmp;
  fs::path runtime = tmp.path() / "runtime";
  ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
  {
    ScopedEnv env("XDG_RUNTIME_DIR", runtime.string());
    auto dir = provider_accounts::private_env_dir();
    ASSERT_TRUE(dir) << dir.error();
    EXPECT_EQ(*dir, runtime / "tandrel");
    EXPECT_EQ(mode_of(*dir), 0700u);
  }
  const fs::path fallback = "/tmp/tandrel-" + std::to_string(::getuid());
  // Both an unset variable and a relative path fall back to /tmp/tandrel-<uid>.
  for (const std::optional<std::string>& value : {std::optional<std::string>(), std::optional<std::string>("relative/dir")}) {
    ScopedEnv env("XDG_RUNTIME_DIR", value);
    auto dir = provider_accounts::private_env_dir();
    ASSERT_TRUE(dir) << dir.error();
    EXPECT_EQ(*dir, fallback);
    EXPECT_EQ(mode_of(*dir), 0700u);
  }
  // A runtime folder others can enter is not used.
  ASSERT_EQ(::chmod(runtime.c_str(), 0755), 0);
  ScopedEnv env("XDG_RUNTIME_DIR", runtime.string());
  EXPECT_EQ(provider_accounts::private_env_dir().value(), fallback);
}

TEST(PrivateEnvDir, RefusesALinkInPlaceOfTheFolder) {
  test::TempDir tmp;
  fs::path runtime = tmp.path() / "runtime";
  ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
  fs::create_directory(tmp.path() / "elsewhere");
  // A link named tandrel inside the runtime folder points elsewhere; private_env_dir must fail
  // instead of following it.
  fs::create_directory_symlink(tmp.path() / "elsewhere", runtime / "tandrel");
  ScopedEnv env("XDG_RUNTIME_DIR", runtime.string());
  auto dir = provider_accounts::private_env_dir();
  ASSERT_FALSE(dir);
  EXPECT_NE(dir.error().find("is not a folder of this user"), std::string::npos);
}

}  // namespace
}  // namespace tandrel
