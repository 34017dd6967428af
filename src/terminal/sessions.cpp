#include "terminal/sessions.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>

#include "terminal/pty.h"

namespace tandrel::terminal {

namespace {

// How often an ending session is looked at while its programs have the time to end.
constexpr auto kEndCheckInterval = std::chrono::milliseconds(20);
// Rounds of the kill signal, this far apart, for programs that fork while they are killed. A
// process that can never be signalled (another user's) is not counted, so the rounds end.
constexpr int kKillRounds = 50;
constexpr auto kKillRoundInterval = std::chrono::milliseconds(10);
// Signals the keeper ignores: those a terminal, a log-out or a group kill send to the app's
// processes. It ends when the app's end of its socket closes, and only then.
constexpr int kKeeperIgnores[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGTSTP, SIGTTIN, SIGTTOU};

// What the scan needs of /proc/<pid>/stat.
struct Stat {
  char state = 0;
  pid_t group = 0;
  pid_t session = 0;
  std::uint64_t start_ticks = 0;
};

// "/proc/<pid>/<leaf>" into `out` (at least 48 bytes).
void proc_path(char* out, pid_t pid, const char* leaf) {
  const char prefix[] = "/proc/";
  std::size_t at = 0;
  for (const char* p = prefix; *p != '\0'; ++p) out[at++] = *p;
  char digits[16];
  std::size_t n = 0;
  auto value = static_cast<unsigned long>(pid);
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n > 0) out[at++] = digits[--n];
  out[at++] = '/';
  for (const char* p = leaf; *p != '\0'; ++p) out[at++] = *p;
  out[at] = '\0';
}

bool read_stat(pid_t pid, Stat& out) {
  char path[48];
  proc_path(path, pid, "stat");
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[1024];
  ssize_t got;
  while ((got = ::read(fd, text, sizeof text)) < 0 && errno == EINTR) {
  }
  ::close(fd);
  if (got <= 0) return false;
  // The name in parentheses may hold anything, parentheses and blanks included: the fields
  // start after the last ')'.
  const char* end = text + got;
  const char* close = nullptr;
  for (const char* p = text; p < end; ++p) {
    if (*p == ')') close = p;
  }
  if (close == nullptr || close + 2 >= end) return false;
  const char* p = close + 2;
  out.state = *p;
  // Fields after the name: state (0), ppid, pgrp (2), session (3), ..., starttime (19).
  int field = 0;
  while (p < end && field < 19) {
    while (p < end && *p != ' ') ++p;
    while (p < end && *p == ' ') ++p;
    ++field;
    if (field == 2 || field == 3 || field == 19) {
      std::uint64_t value = 0;
      while (p < end && *p >= '0' && *p <= '9') value = value * 10 + static_cast<std::uint64_t>(*p++ - '0');
      if (field == 2) out.group = static_cast<pid_t>(value);
      if (field == 3) out.session = static_cast<pid_t>(value);
      if (field == 19) out.start_ticks = value;
    }
  }
  return field == 19;
}

// Layout of the records getdents64 fills in.
struct DirEntry64 {
  std::uint64_t ino;
  std::int64_t off;
  unsigned short reclen;
  unsigned char type;
  char name[1];
};

// Calls `visit(pid, stat)` for every process in /proc.
template <typename Visit>
void for_each_process(Visit&& visit) {
  const int dir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  alignas(8) char buffer[16384];
  for (;;) {
    const long got = ::syscall(SYS_getdents64, dir, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    for (long offset = 0; offset < got;) {
      const auto* entry = reinterpret_cast<const DirEntry64*>(buffer + offset);
      offset += entry->reclen;
      pid_t pid = 0;
      const char* c = entry->name;
      for (; *c >= '0' && *c <= '9'; ++c) pid = pid * 10 + (*c - '0');
      if (*c != '\0' || pid <= 0) continue;
      Stat stat;
      if (read_stat(pid, stat)) visit(pid, stat);
    }
  }
  ::close(dir);
}

// Whether a process of this stat belongs to `session` as the app started it: same session id,
// not ended, not older than the session, and the session's number not taken by a later leader.
bool belongs(const Stat& stat, const SessionId& session) {
  if (stat.session != session.sid || stat.state == 'Z' || stat.state == 'X') return false;
  if (stat.start_ticks < session.start_ticks) return false;
  Stat leader;
  return !read_stat(session.sid, leader) || leader.start_ticks == session.start_ticks;
}

// Sends the signals, in order, to every process of the sessions (0 only asks); how many
// processes could be signalled.
template <std::size_t N>
std::size_t signal_members(const SessionId* sessions, std::size_t count, const int (&signals)[N]) {
  std::size_t signalled = 0;
  for_each_process([&](pid_t pid, const Stat& stat) {
    for (std::size_t i = 0; i < count; ++i) {
      if (belongs(stat, sessions[i])) {
        bool reached = false;
        for (int sig : signals) reached = ::kill(pid, sig) == 0 || reached;
        if (reached) ++signalled;
        return;
      }
    }
  });
  return signalled;
}

constexpr int kEndingSignals[] = {SIGHUP, SIGTERM, SIGCONT};
constexpr int kAsk[] = {0};
constexpr int kKill[] = {SIGKILL};

void pause_for(std::chrono::milliseconds span) {
  struct timespec wait {
    static_cast<time_t>(span.count() / 1000), static_cast<long>(span.count() % 1000) * 1000000L
  };
  while (::nanosleep(&wait, &wait) != 0 && errno == EINTR) {
  }
}

std::int64_t monotonic_ms() {
  struct timespec now {};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// One message from the app to the keeper (SOCK_SEQPACKET keeps each whole).
struct KeeperMessage {
  std::uint32_t op;
  std::int32_t sid;
  std::uint64_t start_ticks;
};

// The keeper's life, in a child forked from a process that may run many threads: only
// async-signal-safe calls, and no allocation (`table` and `alive` were allocated before the
// fork).
[[noreturn]] void keep(int socket, SessionId* table, bool* alive, std::size_t capacity) {
  ::setsid();  // no controlling terminal, no group shared with the app
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);  // none of the app's handlers
  }
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ::sigemptyset(&ignore.sa_mask);
  for (int sig : kKeeperIgnores) ::sigaction(sig, &ignore, nullptr);
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::prctl(PR_SET_NAME, "tandrel-keeper", 0, 0, 0);
  (void)::chdir("/");

  // Standard streams on /dev/null and every other descriptor closed: the keeper must hold
  // nothing of the app open (a client waits for the end of the app's output).
  if (socket <= 2) socket = ::fcntl(socket, F_DUPFD_CLOEXEC, 3);
  const int null = ::open("/dev/null", O_RDWR);
  for (int target = 0; target <= 2; ++target) {
    if (null >= 0) ::dup2(null, target);
  }
  const auto kept = static_cast<unsigned>(socket);
  if (::close_range(3, kept - 1, 0) != 0 || ::close_range(kept + 1, ~0U, 0) != 0) {
    for (int fd = 3; fd < 65536; ++fd) {
      if (fd != socket) ::close(fd);
    }
  }

  std::size_t used = 0;
  for (;;) {
    KeeperMessage message{};
    const ssize_t got = ::recv(socket, &message, sizeof message, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;  // the app has ended
    if (got != static_cast<ssize_t>(sizeof message)) continue;
    const SessionId session{message.sid, message.start_ticks};
    if (message.op == 2) {
      for (std::size_t i = 0; i < used; ++i) {
        if (table[i] == session) {
          table[i] = table[--used];
          break;
        }
      }
      continue;
    }
    if (used == capacity) {
      // Full: the sessions that have emptied make room.
      mark_alive(table, used, alive);
      std::size_t kept_count = 0;
      for (std::size_t i = 0; i < used; ++i) {
        if (alive[i]) table[kept_count++] = table[i];
      }
      used = kept_count;
    }
    if (used < capacity) table[used++] = session;
  }
  end_sessions(table, used);
  ::_exit(0);
}

}  // namespace

std::optional<std::uint64_t> process_start_ticks(pid_t pid) {
  Stat stat;
  if (!read_stat(pid, stat)) return std::nullopt;
  return stat.start_ticks;
}

std::optional<SessionId> session_of(pid_t leader) {
  auto ticks = process_start_ticks(leader);
  if (!ticks) return std::nullopt;
  return SessionId{leader, *ticks};
}

std::optional<pid_t> any_process_in_group(pid_t group) {
  std::optional<pid_t> found;
  for_each_process([&](pid_t pid, const Stat& stat) {
    if (!found && stat.group == group && stat.state != 'Z') found = pid;
  });
  return found;
}

std::vector<pid_t> processes_in_group(pid_t group) {
  std::vector<pid_t> found;
  for_each_process([&](pid_t pid, const Stat& stat) {
    if (stat.group == group && stat.state != 'Z') found.push_back(pid);
  });
  return found;
}

void mark_alive(const SessionId* sessions, std::size_t count, bool* alive) {
  for (std::size_t i = 0; i < count; ++i) alive[i] = false;
  for_each_process([&](pid_t, const Stat& stat) {
    for (std::size_t i = 0; i < count; ++i) {
      if (!alive[i] && belongs(stat, sessions[i])) alive[i] = true;
    }
  });
}

bool session_alive(const SessionId& session) {
  bool alive = false;
  mark_alive(&session, 1, &alive);
  return alive;
}

void end_sessions(const SessionId* sessions, std::size_t count, std::chrono::milliseconds grace) {
  if (count == 0) return;
  // As a terminal whose window closes: the hang-up, and the terminate signal for programs that
  // ignore it; the continue signal lets stopped jobs act on them.
  if (signal_members(sessions, count, kEndingSignals) == 0) return;
  const std::int64_t deadline = monotonic_ms() + grace.count();
  while (monotonic_ms() < deadline) {
    pause_for(kEndCheckInterval);
    if (signal_members(sessions, count, kAsk) == 0) return;
  }
  for (int round = 0; round < kKillRounds; ++round) {
    if (signal_members(sessions, count, kKill) == 0) return;
    pause_for(kKillRoundInterval);
  }
}

Result<SessionKeeper> SessionKeeper::start() {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return fail(errno_text(errno));
  UniqueFd app_end(ends[0]), keeper_end(ends[1]);
  // The keeper allocates nothing after the fork: its tables come with it.
  std::vector<SessionId> table(kCapacity);
  std::unique_ptr<bool[]> alive(new bool[kCapacity]);

  sigset_t all, previous;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t middle = ::fork();
  if (middle == 0) {
    // Forked twice, so the keeper is not the app's child: it outlives the app by design, and
    // the app never has to collect it.
    if (::fork() != 0) ::_exit(0);
    keep(keeper_end.get(), table.data(), alive.get(), kCapacity);
  }
  const int fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (middle < 0) return fail(errno_text(fork_error));
  keeper_end.reset();
  while (::waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
  }
  return SessionKeeper(std::move(app_end));
}

void SessionKeeper::send(Op op, const SessionId& session) const {
  const KeeperMessage message{op, session.sid, session.start_ticks};
  // A keeper that has gone can be told nothing more; the app goes on without it.
  while (::send(socket_.get(), &message, sizeof message, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
}

SessionRegistry::SessionRegistry() {
  auto keeper = SessionKeeper::start();
  if (keeper) {
    keeper_.emplace(std::move(*keeper));
  } else {
    std::cerr << "Tandrel: could not start the keeper of pane sessions: " << keeper.error() << std::endl;
  }
}

void SessionRegistry::track(const SessionId& session) {
  std::lock_guard lock(mutex_);
  if (!sessions_.empty()) {
    std::unique_ptr<bool[]> alive(new bool[sessions_.size()]);
    mark_alive(sessions_.data(), sessions_.size(), alive.get());
    std::size_t kept = 0;
    for (std::size_t i = 0; i < sessions_.size(); ++i) {
      if (alive[i]) {
        sessions_[kept++] = sessions_[i];
      } else if (keeper_) {
        keeper_->forget(sessions_[i]);
      }
    }
    sessions_.resize(kept);
  }
  sessions_.push_back(session);
  if (keeper_) keeper_->track(session);
}

std::vector<SessionId> SessionRegistry::all() const {
  std::lock_guard lock(mutex_);
  return sessions_;
}

}  // namespace tandrel::terminal
