// Flow control of one pane's output towards a page that acknowledges what its terminal widget
// has consumed: the streaming thread counts what it sent, the page's acknowledgements take it
// back off, and while too much is outstanding the streaming thread stops taking output. Its
// hand-over from the reader is bounded, so the reader then stops reading the pseudo-terminal
// and the program blocks on its own write, as in any terminal.
//
// Counted in the unit the page gets the output in (Platform::counts_output_in_bytes): bytes of
// its UTF-8 where the page's widget takes bytes, UTF-16 code units (the length of a string in the
// page) where it gets strings; so both sides count the same thing. The bounds below are in that
// unit; terminal output is mostly ASCII, where the two are the same.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string_view>

namespace tandrel::terminal {

// Above this much unacknowledged output a pane stops taking more. It is as much as the page's
// widget keeps in flight (four slices of 64 Ki), so a widget that keeps up never waits for an
// acknowledgement's way back; and it bounds what a Ctrl+C must still wait for on screen (all
// that was read is shown, never dropped): this, one batch and the reader's read-ahead, about
// 20 ms of a widget parsing 20 MiB/s and under half a second of one slowed to 1 MiB/s.
inline constexpr std::size_t kHighWatermarkChars = 256 * 1024;
// A stopped pane goes on once the outstanding output is down to this: two slices still queued
// in the page (and what its widget holds beyond them), so the widget keeps parsing while the
// acknowledgement travels and the batches read ahead (as much as the marks are apart) are sent.
// Measured in the desktop app, going on at 64 Ki left the widget short of text more often.
inline constexpr std::size_t kLowWatermarkChars = 128 * 1024;
// A page whose widget parses faster may ask for more (`widen`), up to this: at the high
// watermark above, a fast widget (20-30 MiB/s) ran dry for a third of a flood while its
// acknowledgement went to the native side and the next output came back (some 10-20 ms each
// way on a busy page). The page asks for what its widget parses in a tenth of a second, so
// what a Ctrl+C must still wait for lasts about as long at any speed; this bounds it (4 MiB of
// the page's UTF-16) whatever the page says.
inline constexpr std::size_t kMaxHighWatermarkChars = 2 * 1024 * 1024;

// UTF-16 code units of well-formed UTF-8 text: one per character, two for the characters
// beyond the basic plane (those with a four-byte sequence).
inline std::size_t utf16_length(std::string_view utf8) {
  std::size_t units = 0;
  for (const char c : utf8) {
    const auto b = static_cast<unsigned char>(c);
    if ((b & 0xC0) != 0x80) ++units;  // a lead byte or ASCII
    if (b >= 0xF0) ++units;           // a four-byte sequence is a surrogate pair
  }
  return units;
}

class OutputFlow {
 public:
  // A stopped pane goes on only once the outstanding output is down to `low`, so the count must
  // never hold output the page has already acknowledged: the streaming side counts each event
  // before handing it over, as the page may acknowledge it before the hand-over even returns.
  explicit OutputFlow(std::size_t high = kHighWatermarkChars, std::size_t low = kLowWatermarkChars)
      : base_high_(high), base_low_(low), high_(high), low_(low) {}

  // Streaming side, before the event goes out: `chars` more will wait for the page.
  void sent(std::size_t chars) {
    std::lock_guard lock(mutex_);
    if (!released_) outstanding_ += chars;
  }

  // Streaming side: waits while the outstanding output is above the high watermark, until it
  // is down to the low one or the flow is released.
  void wait_for_room() {
    std::unique_lock lock(mutex_);
    if (outstanding_ <= high_) return;
    room_.wait(lock, [&] { return released_ || outstanding_ <= low_; });
  }

  // The page consumed `chars`. More than is outstanding (a page that counted some output
  // twice) empties the count; it never goes below nothing.
  void acknowledge(std::uint64_t chars) {
    {
      std::lock_guard lock(mutex_);
      outstanding_ = chars >= outstanding_ ? 0 : outstanding_ - static_cast<std::size_t>(chars);
      if (outstanding_ > low_) return;
    }
    room_.notify_all();
  }

  // The page's widget parses `chars` in the time it asks to have on its way: the high
  // watermark becomes that, within the constructed one and kMaxHighWatermarkChars, and the low
  // one keeps its share of it.
  void widen(std::uint64_t chars) {
    {
      std::lock_guard lock(mutex_);
      const std::size_t most = std::max(base_high_, kMaxHighWatermarkChars);
      const auto high = static_cast<std::size_t>(std::clamp<std::uint64_t>(chars, base_high_, most));
      if (high == high_) return;
      high_ = high;
      low_ = base_high_ == 0 ? base_low_
                             : static_cast<std::size_t>(static_cast<double>(base_low_) /
                                                        static_cast<double>(base_high_) * static_cast<double>(high));
      if (outstanding_ > low_) return;
    }
    room_.notify_all();
  }

  std::size_t high_watermark() const {
    std::lock_guard lock(mutex_);
    return high_;
  }

  // Nobody will acknowledge any more (the process was killed, the page went away): the pane
  // streams on unchecked and nothing waits.
  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
      outstanding_ = 0;
    }
    room_.notify_all();
  }

  // Starts counting afresh (a new page that never saw the output sent before).
  void forgive() {
    {
      std::lock_guard lock(mutex_);
      outstanding_ = 0;
    }
    room_.notify_all();
  }

  std::size_t outstanding() const {
    std::lock_guard lock(mutex_);
    return outstanding_;
  }

 private:
  const std::size_t base_high_;
  const std::size_t base_low_;
  mutable std::mutex mutex_;
  std::size_t high_;
  std::size_t low_;
  std::condition_variable room_;
  std::size_t outstanding_ = 0;
  bool released_ = false;
};

}  // namespace tandrel::terminal
