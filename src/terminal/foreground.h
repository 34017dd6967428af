// The program in a pane's foreground: the pane's shell waiting at its prompt, or a program the
// shell runs (an agent, a build), told by the terminal's foreground process group. The front
// end shows from it whether an agent is still running in a pane, and sees it end even when it
// prints nothing more: a watcher looks after every pane's output and on a slow timer and sends
// `terminal-foreground` when a pane's foreground changes.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "lib/json.h"

namespace tandrel::terminal {

// A pane that prints nothing more is looked at this often: an agent that exits back to a quiet
// prompt is seen within this long.
inline constexpr auto kForegroundSlowCheck = std::chrono::seconds(1);
// After output the panes are looked at again at most this often, so a flooding pane costs a
// few checks a second rather than one per read.
inline constexpr auto kForegroundQuickestCheck = std::chrono::milliseconds(100);

struct Foreground {
  bool at_shell = false;  // the pane's own shell holds the terminal (false for a pane that runs no shell)
  std::string program;    // the foreground process's name ("" when the terminal has no foreground)
  bool operator==(const Foreground&) const = default;
};

// Whether a pane's program is a shell (by its file name), whose prompt is the pane at rest.
bool is_shell_program(std::string_view program);

// The foreground of a pane whose terminal's foreground group is `group` and whose first
// process is `leader` (a shell named `shell_name` when `runs_shell`). A group led by a copy of
// the shell (a subshell, or a command forked and not yet started) is named by the program it
// runs; while it runs none, by the shell's name, with `at_shell` false (see is_shell_child).
Foreground foreground_of(std::optional<pid_t> group, pid_t leader, bool runs_shell, const std::string& shell_name);

// Whether `foreground` is a copy of the pane's shell that runs no program (yet): a passing state
// between the prompt and a command, not worth telling anyone.
inline bool is_shell_child(const Foreground& foreground, bool runs_shell, const std::string& shell_name) {
  return runs_shell && !foreground.at_shell && foreground.program == shell_name;
}

// The system's name of a process (/proc/<pid>/comm, at most 15 bytes), if it exists.
std::optional<std::string> process_name(pid_t pid);

// The payload of `get_pane_foreground` and `terminal-foreground`.
OrderedJson foreground_json(const std::string& pane_id, const Foreground& foreground);

// The watcher's wake-ups: a nudge after output, the slow timer, and the stop.
class ForegroundWatch {
 public:
  // Cheap enough for every read of a pane: only the first nudge since the last check wakes.
  void nudge() {
    if (nudged_.exchange(true, std::memory_order_acq_rel)) return;
    std::lock_guard lock(mutex_);
    wake_.notify_one();
  }
  // Waits for a nudge or `span`; false once stopped.
  bool wait(std::chrono::milliseconds span) {
    std::unique_lock lock(mutex_);
    wake_.wait_for(lock, span, [&] { return stopped_ || nudged_.load(std::memory_order_acquire); });
    nudged_.store(false, std::memory_order_release);
    return !stopped_;
  }
  // Waits `span` whatever comes, unless stopped; false once stopped.
  bool rest(std::chrono::milliseconds span) {
    std::unique_lock lock(mutex_);
    wake_.wait_for(lock, span, [&] { return stopped_; });
    return !stopped_;
  }
  void stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    wake_.notify_all();
  }
  // True for the first caller only.
  bool claim_start() { return !started_.exchange(true); }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  std::atomic<bool> nudged_{false};
  std::atomic<bool> started_{false};
  bool stopped_ = false;
};

}  // namespace tandrel::terminal
