// The hand-over from a pane's reader thread to its streaming thread: the bytes read so far,
// then how the output ended.
//
// Bounded: once it holds kInboxLimitBytes the reader waits for the streaming thread to take
// them, stops reading the terminal, and the program blocks on its write. Without the bound a
// flooding program grows the host's memory as fast as it prints whenever events go out more
// slowly than they are read (a client that reads slowly, a page that has not caught up), and
// the readers spend their time growing the buffer. The reader wakes the streaming thread only
// when it has something to decide: the first bytes of a batch (to start the batch's deadline),
// enough bytes to fill the batch, or the end. Waking it for every 8 KiB read would cost two
// system calls and a thread switch per read for nothing.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tandrel::terminal {

// What the reader may read ahead of its streaming thread: two full batches, so the streaming
// thread finds the next batch waiting under flood. More read-ahead buys nothing: it is more
// that a Ctrl+C must wait for on screen, and with 16 panes flooding at once a megabyte each
// measured slower (0.4 of raw readers against 0.5-0.6 with this).
inline constexpr std::size_t kInboxLimitBytes = 128 * 1024;

class OutputInbox {
 public:
  enum class End { None, Data, Error, ReaderGone };

  // Reader side. Waits while the inbox is full; what it is given is taken whole, so one push
  // may carry it past the limit by that much.
  void push(std::string_view bytes) {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return bytes_.size() < kInboxLimitBytes; });
    bytes_.append(bytes);
    if (waiting_idle_ || (waiting_for_ > 0 && bytes_.size() >= waiting_for_)) ready_.notify_one();
  }
  void finish(End how, std::string error = {}) {
    {
      std::lock_guard lock(mutex_);
      if (end_ != End::None) return;
      end_ = how;
      error_ = std::move(error);
    }
    ready_.notify_one();
  }

  // Streaming side. Waits until bytes or the end are there; with a deadline, until then, or
  // until `fill` bytes wait, or the end. Moves what arrived onto the end of `into`; the end
  // once everything before it was taken.
  End take(std::string& into, std::optional<std::chrono::steady_clock::time_point> deadline, std::size_t fill,
           std::string& error) {
    std::unique_lock lock(mutex_);
    if (deadline) {
      waiting_for_ = fill == 0 ? 1 : fill;
      ready_.wait_until(lock, *deadline, [&] { return bytes_.size() >= waiting_for_ || end_ != End::None; });
      waiting_for_ = 0;
    } else {
      waiting_idle_ = true;
      ready_.wait(lock, [&] { return !bytes_.empty() || end_ != End::None; });
      waiting_idle_ = false;
    }
    const bool was_full = bytes_.size() >= kInboxLimitBytes;
    into.append(bytes_);
    bytes_.clear();  // keeps its capacity for the next reads
    if (end_ != End::None) error = error_;
    const End end = end_;
    lock.unlock();
    if (was_full) room_.notify_one();
    return end;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable room_;
  std::string bytes_;
  End end_ = End::None;
  std::string error_;
  bool waiting_idle_ = false;
  std::size_t waiting_for_ = 0;
};

}  // namespace tandrel::terminal
