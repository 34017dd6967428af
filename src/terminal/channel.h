// An unbounded first-in first-out channel between one sending thread and one receiving thread.
// Unbounded on purpose: the pane's reader must never wait for the streaming thread, or the
// child would stall on a full terminal while events are being written out.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tandrel::terminal {

template <typename T>
class Channel {
  struct State {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<T> queue;
    bool sender_gone = false;
    bool receiver_gone = false;
  };

 public:
  enum class Wait { Message, TimedOut, Closed };

  class Sender {
   public:
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&&) noexcept = default;
    ~Sender() {
      if (!state_) return;
      {
        std::lock_guard lock(state_->mutex);
        state_->sender_gone = true;
      }
      state_->ready.notify_one();
    }
    // False when the receiver is gone (the message is dropped).
    bool send(T message) {
      {
        std::lock_guard lock(state_->mutex);
        if (state_->receiver_gone) return false;
        state_->queue.push_back(std::move(message));
      }
      state_->ready.notify_one();
      return true;
    }

   private:
    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;
    ~Receiver() {
      if (!state_) return;
      std::lock_guard lock(state_->mutex);
      state_->receiver_gone = true;
      state_->queue.clear();
    }
    // Waits for the next message; with a deadline, at most until then. A message already
    // queued is taken even when the deadline has passed. Closed: the sender is gone and
    // everything it sent has been taken.
    Wait receive(T& out, std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt) {
      std::unique_lock lock(state_->mutex);
      auto has_news = [&] { return !state_->queue.empty() || state_->sender_gone; };
      if (deadline) {
        if (!state_->ready.wait_until(lock, *deadline, has_news)) return Wait::TimedOut;
      } else {
        state_->ready.wait(lock, has_news);
      }
      if (state_->queue.empty()) return Wait::Closed;
      out = std::move(state_->queue.front());
      state_->queue.pop_front();
      return Wait::Message;
    }

   private:
    std::shared_ptr<State> state_;
  };

  static std::pair<Sender, Receiver> open() {
    auto state = std::make_shared<State>();
    return {Sender(state), Receiver(state)};
  }
};

}  // namespace tandrel::terminal
