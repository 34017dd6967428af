// The desktop program itself (build/tandrel) as a child with its own data folder, killed when
// the test ends first.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

namespace tandrel::test {

class DesktopProcess {
 public:
  // Its standard error goes to `err_file` when one is named; `path_prefix` goes before PATH.
  explicit DesktopProcess(const std::filesystem::path& data_home, const std::filesystem::path& err_file = {},
                          const std::string& path_prefix = "") {
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      setenv("XDG_DATA_HOME", data_home.c_str(), 1);
      setenv("XDG_CACHE_HOME", (data_home / "cache").c_str(), 1);
      if (!path_prefix.empty()) setenv("PATH", (path_prefix + ":" + std::getenv("PATH")).c_str(), 1);
      if (!err_file.empty()) {
        FILE* err = std::fopen(err_file.c_str(), "w");
        if (err) dup2(fileno(err), 2);
      }
      execl(TANDREL_DESKTOP_PATH, TANDREL_DESKTOP_PATH, static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  DesktopProcess(const DesktopProcess&) = delete;
  DesktopProcess& operator=(const DesktopProcess&) = delete;
  ~DesktopProcess() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  // The exit status once the program has ended within the deadline.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
};

}  // namespace tandrel::test
