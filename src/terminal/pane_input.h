// A pane's input on its way into the terminal. What the terminal takes at once is written on
// the caller's thread without waiting; the rest waits, in order and within a bound, for the
// pane's own writer thread, which waits in poll() for room or for the pane being closed. So a
// program that stops reading its input blocks only the writes to its own pane: no command
// worker is ever held waiting for it, and closing the pane ends every write still waiting.
//
// Descriptor contract of the writes: EINTR is retried; EAGAIN means the terminal's input
// queue is full and the write waits for POLLOUT; a hang-up (POLLHUP without POLLOUT, then
// EAGAIN or EIO) means no slave descriptor is open any more and the write fails.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "lib/result.h"
#include "lib/unique_fd.h"

namespace tandrel::terminal {

using Fd = tandrel::UniqueFd;

// The most input one pane may hold waiting for its program. One write is checked whole, so
// a large paste (several megabytes of text) into a program that reads fits, and so does the
// typing behind it; past it the writer hears at once that the program is not reading, instead
// of the host buffering without end for a pane that never drains.
inline constexpr std::size_t kMaxPendingInput = 8 * 1024 * 1024;

// The message of a write refused by that bound.
std::string pending_input_full_text(std::size_t pending, std::size_t adding);

class PaneInput : public std::enable_shared_from_this<PaneInput> {
 public:
  // Called once per write with its outcome, on the writing thread or the pane's writer thread.
  using Done = std::function<void(Status)>;

  // Input to the terminal whose master is `master` (duplicated: the writer thread keeps its
  // own descriptor, so the pane's record may go while a write waits).
  static Result<std::shared_ptr<PaneInput>> open(int master);

  PaneInput(Fd master, Fd closed_signal) : master_(std::move(master)), closed_signal_(std::move(closed_signal)) {}
  PaneInput(const PaneInput&) = delete;
  PaneInput& operator=(const PaneInput&) = delete;

  // Queues `bytes` behind any input still waiting; `done` hears when the terminal has taken
  // every byte, or why not: "Broken pipe (os error 32)" once closed, the bound's message
  // when the pane already holds too much.
  void write(std::string bytes, Done done);
  // Refuses further input and fails every write still waiting.
  void close();
  bool closed() const { return closed_.load(); }

 private:
  struct Pending {
    std::string bytes;
    Done done;
  };

  // Writes without waiting; the bytes not taken are left in `bytes`.
  Status write_now(std::string_view& bytes) const;
  // Writes every byte, waiting in poll() for room; fails once close() has been called.
  Status write_waiting(std::string_view bytes) const;
  // The writer thread's body: drains the queue, then ends.
  void drain();

  const Fd master_;
  const Fd closed_signal_;  // an eventfd made readable by close()

  std::mutex mutex_;
  std::deque<Pending> queue_;
  std::size_t pending_bytes_ = 0;  // queued plus the write under way on the writer thread
  bool writer_running_ = false;    // while it runs, new input queues behind it
  std::atomic<bool> closed_{false};  // set under the lock; read without it by the writer
};

}  // namespace tandrel::terminal
