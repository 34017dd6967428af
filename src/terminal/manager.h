// The terminal manager: the map from pane id to the pane's process record, shared by the
// commands and by every pane's streaming thread.
//
// Locks. The map lock guards only the map and is held only to look up, insert or remove a
// handle: nothing that can wait (a pane write, a kill with its pauses) ever runs under it. A
// record's fields that readers need (process id, working directory, program, child) never
// change after the spawn and are read without a lock; input has a lock of its own inside the
// record's master, where input that the terminal cannot take yet waits on the pane's own
// writer thread: a child that does not read holds up only writes to its pane, never a command
// worker, and a kill still ends them.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lib/result.h"
#include "platform/platform.h"
#include "terminal/foreground.h"
#include "terminal/output_flow.h"
#include "terminal/pty.h"
#include "terminal/sessions.h"

namespace tandrel {

namespace terminal {

// One live pane process.
class TerminalProcess {
 public:
  TerminalProcess(std::unique_ptr<PtyMaster> master, std::shared_ptr<ChildProcess> child, std::string cwd,
                  std::string program, std::uint64_t process_id)
      : master_(std::move(master)),
        child_(std::move(child)),
        cwd_(std::move(cwd)),
        program_(std::move(program)),
        process_id_(process_id),
        runs_shell_(is_shell_program(program_)),
        shell_name_(runs_shell_ ? process_name(child_->pid()).value_or("") : ""),
        last_foreground_(foreground()) {}
  TerminalProcess(const TerminalProcess&) = delete;
  TerminalProcess& operator=(const TerminalProcess&) = delete;

  const std::string& cwd() const { return cwd_; }  // canonical, as text; never changes
  const std::string& program() const { return program_; }
  std::uint64_t process_id() const { return process_id_; }
  const std::shared_ptr<ChildProcess>& child() const { return child_; }
  // The flow control of the process's output; released once the process is killed or leaves
  // the map, since nobody acknowledges its output after that.
  const std::shared_ptr<OutputFlow>& output_flow() const { return flow_; }

  // Input, byte for byte, behind the input already waiting; `done` hears when the terminal
  // has taken it. Never waits.
  void write(std::string input, PaneInput::Done done) { master_->write(std::move(input), std::move(done)); }
  Status resize(PtySize size) const { return master_->resize(size); }
  bool in_line_mode() const { return master_->in_line_mode(); }
  // Whether the pane has stopped taking input (killed, or its process replaced or ended).
  bool input_closed() const { return master_->input_closed(); }
  // Ends any write under way, then the pane's session: the child and everything started
  // from it.
  Status kill() {
    master_->close_input();
    flow_->release();
    return child_->kill();
  }
  // What holds the pane's terminal now.
  Foreground foreground() const {
    return foreground_of(master_->foreground_group(), child_->pid(), runs_shell_, shell_name_);
  }
  // The foreground when it differs from the one seen before (then remembered), else nothing;
  // nothing too once the terminal has no foreground (the pane is ending: its status says so)
  // or while a copy of the shell holds it running nothing (the command is starting).
  std::optional<Foreground> foreground_change() {
    if (!master_->foreground_group()) return std::nullopt;
    Foreground now = foreground();
    if (is_shell_child(now, runs_shell_, shell_name_)) return std::nullopt;
    std::lock_guard lock(foreground_mutex_);
    if (now == last_foreground_) return std::nullopt;
    last_foreground_ = now;
    return now;
  }
  // Refuses further input (the pane has left the map).
  void close_input() {
    master_->close_input();
    flow_->release();
  }

 private:
  std::unique_ptr<PtyMaster> master_;
  std::shared_ptr<ChildProcess> child_;
  const std::string cwd_;
  const std::string program_;
  const std::uint64_t process_id_;
  const std::shared_ptr<OutputFlow> flow_ = std::make_shared<OutputFlow>();
  const bool runs_shell_;
  const std::string shell_name_;  // the shell's system name ("" for a pane without a shell)
  std::mutex foreground_mutex_;
  Foreground last_foreground_;  // under foreground_mutex_
};

// The next process id: one process-wide counter starting at 1, taken only by spawns whose
// process has started.
std::uint64_t take_process_id();

}  // namespace terminal

class TerminalManager {
 public:
  using Record = std::shared_ptr<terminal::TerminalProcess>;

  // Copies share one map (each streaming thread holds a copy). Making a manager starts the
  // keeper of its pane sessions (terminal::SessionKeeper), which ends them when the last copy
  // goes or the process ends, however it ends.
  TerminalManager();

  Record find(std::string_view pane_id) const;
  // Removes the pane's record and hands it over (null when there was none).
  Record take(std::string_view pane_id);
  // Inserts the record; hands over one it displaced.
  Record insert(const std::string& pane_id, Record record);
  // Removes the pane's record only while it still belongs to `process_id`.
  Record take_if_current(std::string_view pane_id, std::uint64_t process_id);
  // The record of the process with `process_id` (null when it has left the map).
  Record find_process(std::uint64_t process_id) const;
  // Every pane's output flow starts counting afresh (a new page that never saw it).
  void forgive_output() const;
  // Pane id and working directory of every pane with a process.
  std::vector<std::pair<std::string, std::string>> cwds() const;

  // Follows a pane's new session until the app's end (and the keeper beyond it).
  void track_session(const terminal::SessionId& session) const { state_->sessions.track(session); }
  // Ends every pane and everything the panes started, those of panes whose shell has already
  // gone included, all within one grace period (see terminal::end_sessions). For the app's end.
  void end_every_pane() const;

  // Sends `terminal-foreground` to `app` whenever a pane's foreground changes. The first call
  // starts the watcher; later calls do nothing.
  void watch_foreground(Platform& app) const;
  // A pane printed something: its foreground may have changed. Cheap.
  void output_seen() const { state_->watch->nudge(); }

 private:
  struct State {
    mutable std::mutex mutex;
    std::unordered_map<std::string, Record> panes;
    terminal::SessionRegistry sessions;
    const std::shared_ptr<terminal::ForegroundWatch> watch = std::make_shared<terminal::ForegroundWatch>();
    ~State() { watch->stop(); }
  };
  std::shared_ptr<State> state_;
};

}  // namespace tandrel
