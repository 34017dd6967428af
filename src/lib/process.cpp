#include "lib/process.h"
#include "lib/unique_fd.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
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

// posix_spawn's attribute and file-action objects, destroyed on every path.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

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

// Reads both pipes until each reaches end of file. Whichever has data is read first, so a child
// blocked writing a full stderr pipe is never left waiting behind a read of stdout.
Status drain(UniqueFd& out_fd, std::string& out, UniqueFd& err_fd, std::string& err) {
  char buffer[65536];
  while (out_fd.get() >= 0 || err_fd.get() >= 0) {
    pollfd fds[2];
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
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text(errno));
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        owners[i]->reset();
      }
    }
  }
  return {};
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

  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, out_pipe->write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&setup.actions,
                                   options.merge_stderr ? out_pipe->write.get() : err_pipe.write.get(),
                                   STDERR_FILENO);
  // Descriptors of other subsystems (pseudo-terminal masters, sockets) must not leak into
  // children even when they were opened without close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  std::string cwd;
  if (options.cwd) {
    cwd = options.cwd->string();
    posix_spawn_file_actions_addchdir_np(&setup.actions, cwd.c_str());
  }
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  sigset_t empty_mask;
  sigemptyset(&empty_mask);
  posix_spawnattr_setsigmask(&setup.attr, &empty_mask);
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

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

  pid_t pid = -1;
  // glibc reports failures of the file actions (a missing working folder) and of exec itself
  // through the return value, so they reach the user as the operating system's text.
  int rc = ::posix_spawn(&pid, exe.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
  if (rc != 0) return fail(errno_text(rc));

  // Our copies of the write ends must close, or the reads below never see end of file.
  out_pipe->write.reset();
  err_pipe.write.reset();

  ProcessOutput result;
  Status drained = drain(out_pipe->read, result.out, err_pipe.read, result.err);
  out_pipe->read.reset();
  err_pipe.read.reset();

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(errno_text(errno));
  }
  if (!drained) return fail(std::move(drained.error()));
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

}  // namespace tandrel::process
