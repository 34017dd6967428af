/*
 * Helpers that let tests read files under /proc, run a program to its end, keep a child running,
 * give this process private home folders and start a private D-Bus session. Children are started
 * with posix_spawnp and this process's `environ`, so variables that use_private_home and
 * start_session_bus set with setenv reach only the children spawned after them. Each spawned child
 * gets only the descriptors that are dup'd or opened for it, plus any inherited ones that are not
 * close-on-exec.
 */
#include "support/processes.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

extern char** environ;

namespace tandrel::test {

std::string proc_file_text(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    // A read interrupted by a signal is retried. An error or end of file stops the loop, and
    // whatever was read so far is returned.
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return text;
}

int run_program(const std::vector<std::string>& argv, const std::string& input, std::string* captured,
                ChildStderr err) {
  int in[2], out[2];
  // Close-on-exec keeps the pipe ends out of the child, except those dup'd onto its descriptors 0
  // and 1.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  if (captured) {
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  // With Inherit, the child writes its errors to this process's standard error.
  if (err == ChildStderr::Discard) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  // posix_spawnp takes `char* const[]`. The pointers stay valid while `argv` lives.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops the child's ends, so reading `out[0]` ends once the child closes its output.
  // When nothing is captured, that read ends at once.
  close(in[0]);
  close(out[1]);
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    return -1;
  }
  (void)!write(in[1], input.data(), input.size());
  // Closing the write end gives the child end of input.
  close(in[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  close(out[0]);
  if (captured) *captured = text;
  int status = 0;
  // A child ended by a signal also gives -1.
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void Child::stop() {
  // Resetting to -1 makes a second stop, or the destructor after one, do nothing.
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

void use_private_home(const std::filesystem::path& root) {
  for (const char* sub : {"home", "data", "runtime"}) std::filesystem::create_directories(root / sub);
  // The runtime folder is kept to its owner alone.
  chmod((root / "runtime").c_str(), 0700);
  setenv("HOME", (root / "home").c_str(), 1);
  setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (root / "runtime").c_str(), 1);
  unsetenv("GNOME_KEYRING_CONTROL");
}

std::expected<SessionBus, std::string> start_session_bus() {
  // The bus prints its address on the pipe once it listens.
  int address_pipe[2];
  if (pipe(address_pipe) != 0) return std::unexpected("no pipe for the bus address");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclose(&actions, address_pipe[0]);
  // pipe() is not close-on-exec, so the daemon inherits the write end under this descriptor
  // number.
  const std::string print_address = "--print-address=" + std::to_string(address_pipe[1]);
  std::vector<char*> argv{const_cast<char*>("dbus-daemon"), const_cast<char*>("--session"),
                          const_cast<char*>("--nofork"), const_cast<char*>(print_address.c_str()), nullptr};
  pid_t pid;
  const int rc = posix_spawnp(&pid, "dbus-daemon", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // Without the parent's copy of the write end, the read below ends if the daemon exits before
  // printing.
  close(address_pipe[1]);
  if (rc != 0) {
    close(address_pipe[0]);
    return std::unexpected("dbus-daemon could not start; install the dbus package");
  }
  // Wrapping the daemon in a Child at once means it is sent SIGTERM on every early return below.
  SessionBus bus{Child(pid), ""};
  char c;
  while (read(address_pipe[0], &c, 1) == 1 && c != '\n') bus.address += c;
  close(address_pipe[0]);
  if (bus.address.empty()) return std::unexpected("dbus-daemon printed no address");
  setenv("DBUS_SESSION_BUS_ADDRESS", bus.address.c_str(), 1);
  return bus;
}

}  // namespace tandrel::test
