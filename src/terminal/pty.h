// The pseudo-terminal layer: a pair opened at a size, a program started on the slave side as
// the controlling terminal of a new session, the master shared by a reader thread, writers and
// resizes, and the child's signals and reaping.
//
// The master is non-blocking. The reader, the writers and the resizes all share one open file
// description, so the flag is theirs together: the reader waits in poll() for data, and input
// waits on the pane's own writer (pane_input.h) both for room and for the pane being closed,
// which is what lets a kill end a write that a child which never reads its input would
// otherwise block for ever.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.h"
#include "lib/unique_fd.h"
#include "terminal/pane_input.h"
#include "terminal/sessions.h"

namespace tandrel::terminal {

using Fd = tandrel::UniqueFd;

// The operating system's text for an errno value: "No such file or directory (os error 2)".
std::string errno_text(int err);

struct PtySize {
  std::uint16_t rows;
  std::uint16_t cols;
};

// Reads the master side on the pane's reader thread (its own descriptor, so the pane's record
// may be dropped while a read is under way).
class PtyReader {
 public:
  explicit PtyReader(Fd fd) : fd_(std::move(fd)) {}
  // Bytes read into `buffer` (0 at the end of data), or the read error's text. EINTR and
  // EAGAIN are waited out; EIO, which Linux reports once every slave descriptor is closed,
  // is the end of data and not an error.
  Result<std::size_t> read(char* buffer, std::size_t size);

 private:
  Fd fd_;
  bool drained_ = false;
};

// The master side as the pane's record holds it: input, resizes, the terminal's state, and
// the closing that ends any write still waiting for room.
class PtyMaster {
 public:
  PtyMaster(Fd master, std::shared_ptr<PaneInput> input) : master_(std::move(master)), input_(std::move(input)) {}
  PtyMaster(const PtyMaster&) = delete;
  PtyMaster& operator=(const PtyMaster&) = delete;

  // Queues every byte, in order, behind the input already waiting; `done` hears the outcome
  // (see PaneInput::write). Never waits.
  void write(std::string bytes, PaneInput::Done done) { input_->write(std::move(bytes), std::move(done)); }
  // The same, waiting for the outcome (for callers that have a thread to spare).
  Status write_all(std::string_view bytes);
  Status resize(PtySize size) const;
  // An independent reading handle (a duplicate of the master).
  Result<PtyReader> clone_reader() const;
  // Refuses further input and ends every write that is waiting.
  void close_input() { input_->close(); }
  bool input_closed() const { return input_->closed(); }
  // Whether the terminal is in line mode (ICANON), where the kernel edits and holds a line
  // until its end arrives, rather than handing each byte to the program at once.
  bool in_line_mode() const;
  // The terminal's foreground process group, if it has one.
  std::optional<pid_t> foreground_group() const;

 private:
  Fd master_;
  std::shared_ptr<PaneInput> input_;
};

struct PtyPair {
  std::unique_ptr<PtyMaster> master;
  Fd slave;
};

// Opens a pseudo-terminal pair of `size` (pixel sizes 0).
Result<PtyPair> open_pty(PtySize size);

// What a pane announces itself as (TERM and COLORTERM): the widget renders xterm's control
// sequences with 256 colours and 24-bit colour. The entry is in ncurses-base, which every
// Debian system has.
inline constexpr std::string_view kPaneTerm = "xterm-256color";
inline constexpr std::string_view kPaneColorTerm = "truecolor";

// A started child, the leader of its own session. Signals and reaping go through one lock and a
// flag, so the process id is never waited for after it was collected (when the system could
// have given the same number to another process).
class ChildProcess {
 public:
  explicit ChildProcess(pid_t pid);
  ~ChildProcess() = default;  // never waits
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  const SessionId& session() const { return session_; }

  // Ends the child's session and everything in it, as a terminal does when its window closes
  // and then some (see end_sessions): the hang-up and the terminate signal, the grace period,
  // then the kill signal to what is left; then collects the child. A child that was already
  // collected counts as killed; what it started is still ended.
  Status kill();

  // Collects the child if it has ended; true once it is collected (now or earlier).
  bool try_reap();

  // Collects the child without blocking the caller: at once if it has ended, else on a
  // detached thread that waits for it to end. Only this child's id is ever waited for.
  static void reap_when_ended(const std::shared_ptr<ChildProcess>& child);

 private:
  bool try_reap_locked();

  std::mutex mutex_;
  const pid_t pid_;
  const SessionId session_;
  bool reaped_ = false;
};

struct LaunchSpec {
  std::string program;            // as given: looked up on PATH when it holds no "/"
  std::vector<std::string> args;  // after the program
  std::string cwd;                // the working directory (a real path, not display text)
};

// Starts the program on the slave side. The child gets the slave as standard input, output and
// error and as the controlling terminal of a new session, default handling of the signals the
// host changes, no other inherited descriptors, the working directory, the host's environment
// with SHELL set to the user's login shell and TERM and COLORTERM to kPaneTerm and kPaneColorTerm.
// Fails with the operating system's text.
Result<std::shared_ptr<ChildProcess>> launch_on_pty(int slave, const LaunchSpec& spec);

}  // namespace tandrel::terminal
