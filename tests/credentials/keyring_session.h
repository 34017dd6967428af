// A private Secret Service for the credential tests: a session D-Bus and a gnome-keyring
// daemon unlocked with a throw-away password, with HOME, XDG_DATA_HOME and XDG_RUNTIME_DIR
// pointing into a temporary folder. It is set up once per test program, before anything in
// the process talks to D-Bus, and the hosts the tests start inherit it.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/temp_dir.h"

extern char** environ;

namespace tandrel::test {

// Runs `argv` with `input` on its standard input; its standard output when `capture`.
// Returns the exit status (-1 when it could not start).
inline int run_program(const std::vector<std::string>& argv, const std::string& input, std::string* captured = nullptr) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  if (captured) {
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    return -1;
  }
  (void)!write(in[1], input.data(), input.size());
  close(in[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  close(out[0]);
  if (captured) *captured = text;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class KeyringSession : public ::testing::Environment {
 public:
  void SetUp() override {
    const auto& root = tmp_.path();
    for (const char* sub : {"home", "data", "runtime"}) std::filesystem::create_directories(root / sub);
    chmod((root / "runtime").c_str(), 0700);
    setenv("HOME", (root / "home").c_str(), 1);
    setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (root / "runtime").c_str(), 1);
    unsetenv("GNOME_KEYRING_CONTROL");

    // The bus prints its address on the pipe once it listens.
    int address_pipe[2];
    ASSERT_EQ(pipe(address_pipe), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclose(&actions, address_pipe[0]);
    const std::string print_address = "--print-address=" + std::to_string(address_pipe[1]);
    std::vector<char*> argv{const_cast<char*>("dbus-daemon"), const_cast<char*>("--session"),
                            const_cast<char*>("--nofork"), const_cast<char*>(print_address.c_str()), nullptr};
    const int rc = posix_spawnp(&bus_pid_, "dbus-daemon", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(address_pipe[1]);
    ASSERT_EQ(rc, 0) << "dbus-daemon could not start; install the dbus package";
    std::string address;
    char c;
    while (read(address_pipe[0], &c, 1) == 1 && c != '\n') address += c;
    close(address_pipe[0]);
    ASSERT_FALSE(address.empty()) << "dbus-daemon printed no address";
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);

    // An empty password would leave no usable collection.
    const int unlocked = run_program({"gnome-keyring-daemon", "--unlock", "--components=secrets"}, "test-password");
    ASSERT_EQ(unlocked, 0) << "gnome-keyring-daemon could not start; install the gnome-keyring package";
  }

  void TearDown() override {
    // The keyring daemon leaves when its bus goes.
    if (bus_pid_ > 0) {
      kill(bus_pid_, SIGTERM);
      waitpid(bus_pid_, nullptr, 0);
    }
  }

 private:
  TempDir tmp_;
  pid_t bus_pid_ = -1;
};

}  // namespace tandrel::test

namespace tandrel::test {
// One session per test program, whichever test files include this header.
inline ::testing::Environment* const kKeyringSession = ::testing::AddGlobalTestEnvironment(new KeyringSession);
}  // namespace tandrel::test
