/*
 * Carries a pane's input into its pseudo-terminal master. write tries the descriptor at once on
 * the caller's thread and queues only what the terminal did not take, then starts one detached
 * writer thread running drain, which empties the queue in order through write_waiting and ends
 * once it is empty. mutex_ guards the queue, pending_bytes_ and writer_running_. close sets
 * closed_, takes the queue and signals the eventfd, so a writer blocked in poll wakes and fails.
 * Each Done is called outside the lock.
 */
#include "terminal/pane_input.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>
#include <thread>
#include <vector>

#include "lib/fill.h"
#include "terminal/pty.h"

namespace tandrel::terminal {

std::string pending_input_full_text(std::size_t pending, std::size_t adding) {
  // Nothing pending means the single write alone is larger than the bound, so the message says so
  // instead of blaming the program.
  if (pending == 0) {
    return fill("Input not sent: {} bytes at once is more than a pane holds (at most {} bytes)", adding, kMaxPendingInput);
  }
  return fill(
      "Input not sent: the program in this pane is not reading its input; {} bytes are still waiting for it, and {} "
      "more would pass the limit of {} bytes",
      pending, adding, kMaxPendingInput);
}

Result<std::shared_ptr<PaneInput>> PaneInput::open(int master) {
  // The copy is close-on-exec and numbered 3 or above, so it stays clear of the standard
  // descriptors and is not inherited by spawned children.
  Fd own(::fcntl(master, F_DUPFD_CLOEXEC, 3));
  if (!own) return fail(errno_text(errno));
  Fd closed_signal(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!closed_signal) return fail(errno_text(errno));
  return std::make_shared<PaneInput>(std::move(own), std::move(closed_signal));
}

Status PaneInput::write_now(std::string_view& bytes) const {
  while (!bytes.empty()) {
    const ssize_t n = ::write(master_.get(), bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    // A write returning 0 is treated like EAGAIN: the untaken bytes stay in `bytes` for the caller
    // to wait on.
    const int err = n < 0 ? errno : EAGAIN;
    if (err == EINTR) continue;
    if (err == EAGAIN) return {};
    return fail(errno_text(err));
  }
  return {};
}

Status PaneInput::write_waiting(std::string_view bytes) const {
  bool hung_up = false;
  for (;;) {
    if (closed_.load()) return fail(errno_text(EPIPE));
    if (auto written = write_now(bytes); !written) return written;
    if (bytes.empty()) return {};
    // The terminal's input queue is full (a program that does not read). Wait for room, or
    // for the pane to be closed.
    if (hung_up) return fail(errno_text(EIO));
    pollfd fds[2] = {{master_.get(), POLLOUT, 0}, {closed_signal_.get(), POLLIN, 0}};
    const int r = ::poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text(errno));
    }
    if (fds[1].revents != 0) return fail(errno_text(EPIPE));
    // On a hang-up without POLLOUT, one more write is tried; if that still takes nothing, the
    // write fails with EIO.
    if ((fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0 && (fds[0].revents & POLLOUT) == 0) hung_up = true;
  }
}

void PaneInput::write(std::string bytes, Done done) {
  std::unique_lock lock(mutex_);
  if (closed_) {
    lock.unlock();
    done(fail(errno_text(EPIPE)));
    return;
  }
  // Subtracting keeps the check from overflowing, because pending_bytes_ never exceeds the bound.
  // For example, with 6 MiB pending and 3 MiB more, 3 > 8 − 6, so the write is refused.
  if (bytes.size() > kMaxPendingInput - pending_bytes_) {
    const std::size_t pending = pending_bytes_;
    lock.unlock();
    done(fail(pending_input_full_text(pending, bytes.size())));
    return;
  }
  if (!writer_running_) {
    // Nothing waits ahead of this input: what the terminal takes now goes at once, under the
    // lock so that no later write can slip in between.
    std::string_view rest = bytes;
    auto written = write_now(rest);
    if (!written || rest.empty()) {
      lock.unlock();
      done(std::move(written));
      return;
    }
    // Only the untaken tail is queued: of 10 bytes with 4 taken, the last 6 remain.
    bytes.erase(0, bytes.size() - rest.size());
  }
  pending_bytes_ += bytes.size();
  queue_.push_back(Pending{std::move(bytes), std::move(done)});
  if (writer_running_) return;
  // The queue was empty with no writer running, so if the thread cannot start, the item taken back
  // is this write's own.
  try {
    std::thread([self = shared_from_this()] { self->drain(); }).detach();
    writer_running_ = true;
  } catch (const std::system_error& e) {
    Pending mine = std::move(queue_.back());
    queue_.pop_back();
    pending_bytes_ -= mine.bytes.size();
    lock.unlock();
    mine.done(fail(errno_text(e.code().value())));
  }
}

void PaneInput::drain() {
  for (;;) {
    Pending item;
    {
      std::lock_guard lock(mutex_);
      // writer_running_ is cleared under the same lock as the empty check, so a concurrent write
      // either queues for this writer or starts a new one.
      if (queue_.empty()) {
        writer_running_ = false;
        return;
      }
      item = std::move(queue_.front());
      queue_.pop_front();
    }
    Status written = write_waiting(item.bytes);
    {
      std::lock_guard lock(mutex_);
      // Subtracted only after the write ends, so the bound counts the write under way.
      pending_bytes_ -= item.bytes.size();
    }
    item.done(std::move(written));
  }
}

void PaneInput::close() {
  std::deque<Pending> refused;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    refused.swap(queue_);
    for (const auto& item : refused) pending_bytes_ -= item.bytes.size();
  }
  // Wakes the write under way on the writer thread, which then fails it.
  const std::uint64_t one = 1;
  // The eventfd is nonblocking; only EINTR is retried.
  while (::write(closed_signal_.get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
  // Refused writes are failed in queue order, after the lock is released.
  for (auto& item : refused) item.done(fail(errno_text(EPIPE)));
}

}  // namespace tandrel::terminal
