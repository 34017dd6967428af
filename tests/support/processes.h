// Other programs a test runs: one run to its end with its input given, one kept running until
// its owner goes, and a private D-Bus session with its own HOME and runtime folder.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace tandrel::test {

enum class ChildStderr { Inherit, Discard };

// The whole of a file under /proc, or "" when it cannot be read: a process may end between the
// listing and the read, and the read then fails (a stream would throw from inside its buffer).
std::string proc_file_text(const std::filesystem::path& path);

// Runs `argv` (looked up on PATH) with `input` on its standard input; its standard output into
// `captured` when given, else to /dev/null. Returns the exit status (-1 when it could not start
// or did not exit).
int run_program(const std::vector<std::string>& argv, const std::string& input, std::string* captured = nullptr,
                ChildStderr err = ChildStderr::Inherit);

// A child process ended with SIGTERM when the owner goes.
class Child {
 public:
  Child() = default;
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(Child&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
  Child& operator=(Child&& other) noexcept {
    stop();
    pid_ = std::exchange(other.pid_, -1);
    return *this;
  }
  ~Child() { stop(); }
  void stop();

 private:
  pid_t pid_ = -1;
};

// Points HOME, XDG_DATA_HOME and XDG_RUNTIME_DIR of this process at new folders under `root`,
// with no keyring daemon of the user's named.
void use_private_home(const std::filesystem::path& root);

struct SessionBus {
  Child daemon;
  std::string address;
};

// Starts a session dbus-daemon and points DBUS_SESSION_BUS_ADDRESS of this process at it.
std::expected<SessionBus, std::string> start_session_bus();

}  // namespace tandrel::test
