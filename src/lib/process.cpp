#include "lib/process.h"
#include "lib/unique_fd.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <set>
#include <sstream>
#include <system_error>

#include "lib/environment.h"
#include "lib/fill.h"

namespace tandrel::process {

namespace {

std::string errno_text(int err) { return fill("{} (os error {})", std::strerror(err), err); }

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(errno_text(errno));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

bool is_executable_file(const std::string& candidate) {
  struct stat st {};
  return ::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0;
}

std::string_view variable_name(std::string_view entry) {
  auto eq = entry.find('=');
  return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

std::vector<std::string> child_environment(const RunOptions& options) {
  std::vector<std::string> env;
  for (auto& entry : environment::inherited()) {
    auto name = variable_name(entry);
    bool replaced = false;
    for (const auto& u : options.unset_env) replaced = replaced || name == u;
    for (const auto& [k, v] : options.set_env) replaced = replaced || name == k;
    if (!replaced) env.push_back(std::move(entry));
  }
  for (const auto& [k, v] : options.set_env) env.push_back(k + "=" + v);
  return env;
}

std::optional<std::string> path_for_lookup(const RunOptions& options) {
  for (const auto& [k, v] : options.set_env) {
    if (k == "PATH") return v;
  }
  for (const auto& u : options.unset_env) {
    if (u == "PATH") return std::nullopt;
  }
  const char* p = std::getenv("PATH");
  if (p == nullptr) return std::nullopt;
  return std::string(p);
}

// Children still running, by process group, so that the app can end them as it exits. The set
// mirrors the process's own children, which are process-wide by nature.
class RunningGroups {
 public:
  static RunningGroups& instance() {
    static RunningGroups groups;
    return groups;
  }
  void add(pid_t group) {
    std::lock_guard lock(mutex_);
    groups_.insert(group);
  }
  void remove(pid_t group) {
    std::lock_guard lock(mutex_);
    groups_.erase(group);
  }
  void end_all() {
    std::lock_guard lock(mutex_);
    for (pid_t group : groups_) ::kill(-group, SIGKILL);
  }

 private:
  std::mutex mutex_;
  std::set<pid_t> groups_;
};

// One started child: its pid (leader of its own group) and a pidfd that becomes readable when it
// exits. Whatever way the run ends, the group is ended if asked and the child is reaped.
class Child {
 public:
  Child(pid_t pid, UniqueFd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) { RunningGroups::instance().add(pid_); }
  ~Child() {
    if (!reaped_) {
      end_group();
      int status = 0;
      reap(status);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  int pidfd() const { return pidfd_.get(); }
  // Its group leader stays a zombie until reaped, so the group id cannot have been reused.
  void end_group() const { ::kill(-pid_, SIGKILL); }
  // Waits for the child to end and collects its status.
  Status reap(int& status) {
    while (::waitpid(pid_, &status, 0) < 0) {
      if (errno != EINTR) {
        reaped_ = true;
        RunningGroups::instance().remove(pid_);
        return fail(errno_text(errno));
      }
    }
    reaped_ = true;
    RunningGroups::instance().remove(pid_);
    return {};
  }

 private:
  pid_t pid_;
  UniqueFd pidfd_;
  bool reaped_ = false;
};

enum class DrainEnd { Done, TimedOut, Cut };

using Clock = std::chrono::steady_clock;

// Reads both pipes until each reaches end of file and the child has exited (for a child whose
// group is left alone, until it has exited), the deadline passes or standard output reaches its cap.
// Whichever pipe has data is read first, so a child blocked writing a full stderr pipe is never
// left waiting behind a read of stdout. When the child exits first its group is ended, so that
// helpers it left holding the pipes cannot keep the run going.
Result<DrainEnd> drain(Child& child, const RunOptions& options, UniqueFd& out_fd, std::string& out, UniqueFd& err_fd,
                       std::string& err) {
  const std::optional<Clock::time_point> deadline =
      options.time_limit.count() > 0 ? std::optional(Clock::now() + options.time_limit) : std::nullopt;
  bool exited = child.pidfd() < 0;  // without a pidfd the exit is seen as the pipes closing
  char buffer[65536];
  // A child that closed both pipes may still run: it too is waited for within the deadline.
  while (out_fd.get() >= 0 || err_fd.get() >= 0 || !exited) {
    if (exited && !options.end_group_at_exit) break;
    pollfd fds[3];
    nfds_t n = 0;
    UniqueFd* owners[2];
    std::string* sinks[2];
    if (out_fd.get() >= 0) {
      fds[n] = {out_fd.get(), POLLIN, 0};
      owners[n] = &out_fd;
      sinks[n++] = &out;
    }
    if (err_fd.get() >= 0) {
      fds[n] = {err_fd.get(), POLLIN, 0};
      owners[n] = &err_fd;
      sinks[n++] = &err;
    }
    const nfds_t pipes = n;
    if (!exited) fds[n++] = {child.pidfd(), POLLIN, 0};
    int wait_ms = -1;
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) return DrainEnd::TimedOut;
      wait_ms = static_cast<int>(std::min<long long>(left, 60'000));
    }
    const int ready = ::poll(fds, n, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text(errno));
    }
    if (ready == 0) continue;  // the deadline is checked at the top
    if (!exited && fds[pipes].revents != 0) {
      exited = true;
      if (options.end_group_at_exit) child.end_group();
    }
    for (nfds_t i = 0; i < pipes; ++i) {
      if (fds[i].revents == 0) continue;
      ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        std::string& sink = *sinks[i];
        const bool is_out = sinks[i] == &out;
        const std::size_t cap = is_out ? options.output_cap : options.error_cap;
        const auto size = static_cast<std::size_t>(got);
        if (cap == 0 || sink.size() + size <= cap) {
          sink.append(buffer, size);
        } else {
          sink.append(buffer, cap - std::min(cap, sink.size()));
          if (is_out) return DrainEnd::Cut;
        }
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        owners[i]->reset();
      }
    }
  }
  return DrainEnd::Done;
}

// The child's side between fork and exec: only async-signal-safe calls, nothing that allocates.
// A failure is written to `report` as the errno value, which the parent turns into its text.
[[noreturn]] void start_child(pid_t parent, int out_write, int err_write, int report, const char* cwd, const char* exe,
                              char* const argv[], char* const envp[]) {
  const auto failed = [&report](int err) {
    (void)!::write(report, &err, sizeof err);
    ::_exit(127);
  };
  ::setpgid(0, 0);
  // Ends the child with the thread that started it (and so with the app); a parent already gone
  // before the request took effect is seen as a new parent.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(127);
  const int null_in = ::open("/dev/null", O_RDONLY);
  if (null_in < 0) failed(errno);
  if (::dup2(null_in, STDIN_FILENO) < 0 || ::dup2(out_write, STDOUT_FILENO) < 0 ||
      ::dup2(err_write, STDERR_FILENO) < 0) {
    failed(errno);
  }
  // The report pipe moves to descriptor 3 (closed by the exec); every other descriptor of other
  // subsystems (pseudo-terminal masters, sockets) must not reach the child even when it was
  // opened without close-on-exec.
  if (report != 3) {
    if (::dup3(report, 3, O_CLOEXEC) < 0) failed(errno);
    report = 3;
  }
  ::close_range(4, ~0U, 0);
  if (cwd != nullptr && ::chdir(cwd) != 0) failed(errno);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &dfl, nullptr);
  sigset_t empty;
  sigemptyset(&empty);
  ::sigprocmask(SIG_SETMASK, &empty, nullptr);
  ::execve(exe, argv, envp);
  failed(errno);
  ::_exit(127);
}

}  // namespace

Result<std::filesystem::path> find_program(std::string_view name, std::optional<std::string_view> path_value) {
  const std::string wanted(name);
  if (wanted.empty()) return fail(errno_text(ENOENT));
  if (wanted.find('/') != std::string::npos) {
    if (is_executable_file(wanted)) return std::filesystem::path(wanted);
    struct stat st {};
    if (::stat(wanted.c_str(), &st) != 0) return fail(errno_text(errno));
    return fail(errno_text(EACCES));
  }
  std::string search = path_value ? std::string(*path_value) : std::string("/bin:/usr/bin");
  if (!path_value) {
    if (const char* p = std::getenv("PATH")) search = p;
  }
  std::string_view rest(search);
  while (true) {
    auto colon = rest.find(':');
    std::string_view entry = rest.substr(0, colon);
    if (!entry.empty() && entry.front() == '/') {
      std::string candidate(entry);
      if (candidate.back() != '/') candidate.push_back('/');
      candidate += wanted;
      if (is_executable_file(candidate)) return std::filesystem::path(candidate);
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return fail(errno_text(ENOENT));
}

Result<ProcessOutput> run_process(std::string_view program, const std::vector<std::string>& args,
                                  const RunOptions& options) {
  const auto lookup_path = path_for_lookup(options);
  auto resolved = find_program(program, lookup_path ? std::optional<std::string_view>(*lookup_path)
                                                    : std::optional<std::string_view>("/bin:/usr/bin"));
  if (!resolved) return fail(std::move(resolved.error()));
  const std::string exe = resolved->string();

  auto out_pipe = make_pipe();
  if (!out_pipe) return fail(std::move(out_pipe.error()));
  Pipe err_pipe;
  if (!options.merge_stderr) {
    auto made = make_pipe();
    if (!made) return fail(std::move(made.error()));
    err_pipe = std::move(*made);
  }

  std::vector<std::string> argv_text;
  argv_text.reserve(args.size() + 1);
  argv_text.emplace_back(program);
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = child_environment(options);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string cwd = options.cwd ? options.cwd->string() : std::string();

  auto report = make_pipe();
  if (!report) return fail(std::move(report.error()));
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return fail(errno_text(errno));
  if (pid == 0) {
    start_child(parent, out_pipe->write.get(), options.merge_stderr ? out_pipe->write.get() : err_pipe.write.get(),
                report->write.get(), options.cwd ? cwd.c_str() : nullptr, exe.c_str(), argv.data(), envp.data());
  }
  // Also set from this side, so the group exists before anything below signals it.
  ::setpgid(pid, pid);
  Child child(pid, UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))));

  // Our copies of the write ends must close, or the reads below never see end of file.
  out_pipe->write.reset();
  err_pipe.write.reset();
  report->write.reset();
  int start_error = 0;
  ssize_t got = 0;
  do {
    got = ::read(report->read.get(), &start_error, sizeof start_error);
  } while (got < 0 && errno == EINTR);
  // Failures of the working folder and of exec itself reach the user as the operating system's
  // text.
  if (got == static_cast<ssize_t>(sizeof start_error)) return fail(errno_text(start_error));

  ProcessOutput result;
  auto drained = drain(child, options, out_pipe->read, result.out, err_pipe.read, result.err);
  if (!drained || *drained != DrainEnd::Done) child.end_group();
  out_pipe->read.reset();
  err_pipe.read.reset();

  int status = 0;
  if (auto reaped = child.reap(status); !reaped) return fail(std::move(reaped.error()));
  if (!drained) return fail(std::move(drained.error()));
  if (*drained == DrainEnd::TimedOut) return fail(time_limit_text(program, options.time_limit));
  result.out_cut = *drained == DrainEnd::Cut;
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

std::string time_limit_text(std::string_view program, std::chrono::milliseconds limit) {
  const auto seconds = std::chrono::duration<double>(limit).count();
  std::ostringstream text;
  text << seconds;
  return fill("{} did not finish within {} seconds and was stopped", program, text.str());
}

void end_running_groups() { RunningGroups::instance().end_all(); }

}  // namespace tandrel::process
