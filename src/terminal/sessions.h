// Pane sessions: a pane's first process leads a session of its own, and every program started
// from it stays in that session unless it makes one itself: background jobs, jobs a subshell
// put in groups of their own, programs that forked twice to leave their parent. Ending a pane
// ends that whole session, found by its id in /proc, so nothing the pane started outlives it.
//
// The scan and the ending allocate nothing and call only async-signal-safe functions, so the
// keeper (a process forked from the app, see SessionKeeper) runs the same code.
//
// Programs that start a session of their own (setsid, a daemon's double fork with setsid)
// have left the pane as they would leave a terminal window, and are not followed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "lib/result.h"
#include "lib/unique_fd.h"

namespace tandrel::terminal {

// A session as the app started it: its id (the leader's process id) and the leader's start
// time in clock ticks since boot. The kernel gives a session's id to no new process while a
// member of the session lives, but once it emptied the number may come back; the start time
// tells the app's session from a later one of that number.
struct SessionId {
  pid_t sid = 0;
  std::uint64_t start_ticks = 0;
  bool operator==(const SessionId&) const = default;
};

// How long the programs of an ending session get to end on their own after the hang-up and the
// terminate signal (an agent saves its conversation, a dev server closes its port), before the
// kill signal ends what is left.
inline constexpr auto kSessionEndGrace = std::chrono::milliseconds(500);

// The start time of a process (clock ticks since boot), if it exists. Async-signal-safe.
std::optional<std::uint64_t> process_start_ticks(pid_t pid);

// The session `leader` leads, with the leader's start time (nothing when it has gone).
std::optional<SessionId> session_of(pid_t leader);

// A live process of the process group, if there is one; all of them.
std::optional<pid_t> any_process_in_group(pid_t group);
std::vector<pid_t> processes_in_group(pid_t group);

// Sets `alive[i]` to whether any process of `sessions[i]` still lives (zombies do not count),
// in one pass over /proc. Async-signal-safe.
void mark_alive(const SessionId* sessions, std::size_t count, bool* alive);
bool session_alive(const SessionId& session);

// Ends the sessions together: hang-up, terminate and continue to each of their processes, up
// to `grace` for them to end, then the kill signal until none is left (bounded, for processes
// that cannot be signalled). Async-signal-safe.
void end_sessions(const SessionId* sessions, std::size_t count, std::chrono::milliseconds grace = kSessionEndGrace);
inline void end_session(const SessionId& session) { end_sessions(&session, 1); }

// The keeper: a small process forked from the app when the terminal manager is made, which
// outlives the app. The app tells it each pane session it starts and each one that has
// emptied; when its socket reaches the end, which happens however the app ended (the kill
// signal, a crash, a normal exit), it ends every session it was told of and exits. So the
// programs of panes never run on without the app, and a session left from a crash can never
// run beside its resumed copy in the next run.
class SessionKeeper {
 public:
  // The most sessions the keeper follows at once; sessions that emptied make room.
  static constexpr std::size_t kCapacity = 4096;

  // Starts the keeper; its failure leaves the app without one (panes still end with the app
  // when it exits by itself).
  static Result<SessionKeeper> start();

  void track(const SessionId& session) const { send(kTrack, session); }
  void forget(const SessionId& session) const { send(kForget, session); }

 private:
  enum Op : std::uint32_t { kTrack = 1, kForget = 2 };
  explicit SessionKeeper(UniqueFd socket) : socket_(std::move(socket)) {}
  void send(Op op, const SessionId& session) const;

  UniqueFd socket_;
};

// The sessions the app has started and not yet seen empty, told to the keeper as well.
class SessionRegistry {
 public:
  SessionRegistry();
  // Follows a new session; forgets those that have emptied.
  void track(const SessionId& session);
  // Every session followed (for the app's end).
  std::vector<SessionId> all() const;

 private:
  mutable std::mutex mutex_;
  std::vector<SessionId> sessions_;
  std::optional<SessionKeeper> keeper_;
};

}  // namespace tandrel::terminal
