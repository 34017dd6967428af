#include "terminal/pty.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <system_error>
#include <thread>

#include "lib/environment.h"
#include "lib/fill.h"
#include "terminal/sessions.h"
#include "terminal/search_path.h"

namespace tandrel::terminal {

namespace {

// Signals whose handling the child gets back at its default. SIGPIPE is among them because the
// host ignores it, and an ignored signal survives exec: `yes | head` in a pane would otherwise
// print write errors instead of ending quietly.
constexpr int kDefaultSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGALRM, SIGCHLD, SIGPIPE};

bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// The login shell of the user running the host, from the user database.
std::optional<std::string> login_shell() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  while (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  if (found == nullptr || found->pw_shell == nullptr || *found->pw_shell == '\0') return std::nullopt;
  return std::string(found->pw_shell);
}

// The inherited environment with SHELL set to the login shell and the terminal described as
// the pane's widget is: xterm's control sequences with 256 colours and 24-bit colour. Without
// this a pane inherits whatever terminal the app was started from (often plain "xterm", or
// none from a desktop launcher), and programs fall back to eight colours.
std::vector<std::string> child_environment() {
  std::vector<std::string> env = environment::inherited();
  auto set = [&env](std::string_view name, std::string_view value) {
    std::erase_if(env, [&](const std::string& e) {
      return e.size() > name.size() && e.starts_with(name) && e[name.size()] == '=';
    });
    env.push_back(std::string(name) + "=" + std::string(value));
  };
  if (const auto shell = login_shell()) set("SHELL", *shell);
  set("TERM", kPaneTerm);
  set("COLORTERM", kPaneColorTerm);
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// The search path execvp would use.
std::string launch_search_path() {
  if (auto path = environment_search_path()) return *path;
  const std::size_t n = ::confstr(_CS_PATH, nullptr, 0);
  if (n == 0) return "/bin:/usr/bin";
  std::string path(n, '\0');
  ::confstr(_CS_PATH, path.data(), n);
  path.resize(n - 1);
  return path;
}

// Moves a descriptor above standard error, so the child's dup2 onto 0-2 cannot clobber it.
Status lift_above_stdio(Fd& fd) {
  if (fd.get() > 2) return {};
  const int lifted = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (lifted < 0) return fail(errno_text(errno));
  fd.reset(lifted);
  return {};
}

// The child's side of the launch. Only async-signal-safe calls: the host is multi-threaded.
[[noreturn]] void become_child(int slave, int error_pipe, unsigned max_fd, const char* cwd, const char* path,
                               char* const* argv, char* const* envp) {
  auto give_up = [error_pipe](int err) {
    while (::write(error_pipe, &err, sizeof err) < 0 && errno == EINTR) {
    }
    ::_exit(127);
  };
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigemptyset(&dfl.sa_mask);
  for (int sig : kDefaultSignals) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  if (::setsid() < 0) give_up(errno);
  if (::ioctl(slave, TIOCSCTTY, 0) < 0) give_up(errno);
  for (int target = 0; target <= 2; ++target) {
    if (::dup2(slave, target) < 0) give_up(errno);
  }
  if (slave > 2) ::close(slave);
  // Every other inherited descriptor goes, whether or not its owner marked it close-on-exec;
  // the error pipe closes by itself at exec.
  const auto pipe_fd = static_cast<unsigned>(error_pipe);
  if ((pipe_fd > 3 && ::close_range(3, pipe_fd - 1, 0) != 0) || ::close_range(pipe_fd + 1, ~0U, 0) != 0) {
    for (unsigned fd = 3; fd < max_fd; ++fd) {
      if (static_cast<int>(fd) != error_pipe) ::close(static_cast<int>(fd));
    }
  }
  if (::chdir(cwd) != 0) give_up(errno);
  ::execve(path, argv, envp);
  give_up(errno);
  ::_exit(127);
}

}  // namespace

std::string errno_text(int err) { return fill("{} (os error {})", std::strerror(err), err); }

Result<std::size_t> PtyReader::read(char* buffer, std::size_t size) {
  bool hung_up = false;
  // A read that came back short has most likely drained the terminal: wait before the next
  // one instead of spending a call on EAGAIN.
  if (drained_) {
    pollfd p{fd_.get(), POLLIN, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    drained_ = false;
  }
  for (;;) {
    const ssize_t n = ::read(fd_.get(), buffer, size);
    if (n >= 0) {
      drained_ = static_cast<std::size_t>(n) < size;
      return static_cast<std::size_t>(n);
    }
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EIO) return 0;  // every slave descriptor is closed: the end of data
    if (err != EAGAIN) return fail(errno_text(err));
    // A hang-up with nothing left to read is the end too; it keeps poll() from spinning.
    if (hung_up) return 0;
    pollfd p{fd_.get(), POLLIN, 0};
    const int r = ::poll(&p, 1, -1);
    if (r < 0 && errno != EINTR) return fail(errno_text(errno));
    if (r > 0 && (p.revents & (POLLHUP | POLLERR)) != 0 && (p.revents & POLLIN) == 0) hung_up = true;
  }
}

Status PtyMaster::write_all(std::string_view bytes) {
  std::promise<Status> outcome;
  auto answer = outcome.get_future();
  write(std::string(bytes), [&outcome](Status status) { outcome.set_value(std::move(status)); });
  return answer.get();
}

bool PtyMaster::in_line_mode() const {
  struct termios modes {};
  // On Linux the master reports the terminal's (the slave side's) modes.
  if (::tcgetattr(master_.get(), &modes) != 0) return true;
  return (modes.c_lflag & ICANON) != 0;
}

std::optional<pid_t> PtyMaster::foreground_group() const {
  const pid_t group = ::tcgetpgrp(master_.get());
  if (group <= 0) return std::nullopt;
  return group;
}

Status PtyMaster::resize(PtySize size) const {
  struct winsize ws {};
  ws.ws_row = size.rows;
  ws.ws_col = size.cols;
  if (::ioctl(master_.get(), TIOCSWINSZ, &ws) != 0) return fail(errno_text(errno));
  return {};
}

Result<PtyReader> PtyMaster::clone_reader() const {
  const int fd = ::fcntl(master_.get(), F_DUPFD_CLOEXEC, 3);
  if (fd < 0) return fail(errno_text(errno));
  return PtyReader(Fd(fd));
}

Result<PtyPair> open_pty(PtySize size) {
  int master = -1, slave = -1;
  struct winsize ws {};
  ws.ws_row = size.rows;
  ws.ws_col = size.cols;
  if (::openpty(&master, &slave, nullptr, nullptr, &ws) != 0) return fail(errno_text(errno));
  Fd m(master), s(slave);
  if (::fcntl(m.get(), F_SETFD, FD_CLOEXEC) != 0 || ::fcntl(s.get(), F_SETFD, FD_CLOEXEC) != 0) {
    return fail(errno_text(errno));
  }
  const int flags = ::fcntl(m.get(), F_GETFL);
  if (flags < 0 || ::fcntl(m.get(), F_SETFL, flags | O_NONBLOCK) != 0) return fail(errno_text(errno));
  auto input = PaneInput::open(m.get());
  if (!input) return fail(std::move(input.error()));
  return PtyPair{std::make_unique<PtyMaster>(std::move(m), std::move(*input)), std::move(s)};
}

bool ChildProcess::try_reap_locked() {
  if (reaped_) return true;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) break;
    if (r == 0) return false;
    if (errno == EINTR) continue;
    break;  // ECHILD: nothing left to collect
  }
  reaped_ = true;
  return true;
}

bool ChildProcess::try_reap() {
  std::lock_guard lock(mutex_);
  return try_reap_locked();
}

ChildProcess::ChildProcess(pid_t pid) : pid_(pid), session_(session_of(pid).value_or(SessionId{pid, 0})) {}

Status ChildProcess::kill() {
  // The session holds the child and everything started from it, jobs that left its group too.
  end_session(session_);
  try_reap();
  return {};
}

void ChildProcess::reap_when_ended(const std::shared_ptr<ChildProcess>& child) {
  if (child->try_reap()) return;
  try {
    std::thread([child] {
      // WNOWAIT leaves the child to be collected under the lock, so a kill that collects it
      // first is never raced.
      siginfo_t info{};
      while (::waitid(P_PID, static_cast<id_t>(child->pid()), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
      }
      child->try_reap();
    }).detach();
  } catch (const std::system_error&) {
    // No thread to wait with: the child stays uncollected until the host exits.
  }
}

Result<std::shared_ptr<ChildProcess>> launch_on_pty(int slave, const LaunchSpec& spec) {
  if (holds_nul(spec.program) || holds_nul(spec.cwd)) return fail(errno_text(EINVAL));
  for (const auto& arg : spec.args) {
    if (holds_nul(arg)) return fail(errno_text(EINVAL));
  }
  std::string path = spec.program;
  if (spec.program.find('/') == std::string::npos) {
    auto found = find_program(spec.program, launch_search_path(), spec.cwd);
    if (!found) return fail(errno_text(ENOENT));
    path = std::move(*found);
  }

  std::vector<std::string> argv_texts;
  argv_texts.reserve(spec.args.size() + 1);
  argv_texts.push_back(spec.program);
  argv_texts.insert(argv_texts.end(), spec.args.begin(), spec.args.end());
  std::vector<std::string> env_texts = child_environment();
  auto argv = pointers(argv_texts);
  auto envp = pointers(env_texts);

  struct rlimit limit {};
  unsigned max_fd = 65536;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < (1u << 20)) {
    max_fd = static_cast<unsigned>(limit.rlim_cur);
  }

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return fail(errno_text(errno));
  Fd error_read(pipe_fds[0]), error_write(pipe_fds[1]);
  if (auto lifted = lift_above_stdio(error_write); !lifted) return fail(lifted.error());

  // Signals stay blocked across fork, so no handler of the host runs in the child before it
  // has restored the defaults.
  sigset_t all, previous;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t pid = ::fork();
  if (pid == 0) {
    become_child(slave, error_write.get(), max_fd, spec.cwd.c_str(), path.c_str(), argv.data(), envp.data());
  }
  const int fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) return fail(errno_text(fork_error));
  error_write.reset();

  int child_error = 0;
  ssize_t got;
  while ((got = ::read(error_read.get(), &child_error, sizeof child_error)) < 0 && errno == EINTR) {
  }
  if (got == static_cast<ssize_t>(sizeof child_error)) {
    // The child reported why it could not start and has exited: collect it now.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return fail(errno_text(child_error));
  }
  return std::make_shared<ChildProcess>(pid);
}

}  // namespace tandrel::terminal
