// Output streaming: each pane process has a reader thread, which reads the terminal in
// 8192-byte chunks, and a streaming thread, which gathers the chunks into batches, sends them
// as `terminal-output` events, reports the end as a `terminal-status` event and removes the
// pane's record if it still belongs to this process.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/platform.h"
#include "terminal/manager.h"
#include "terminal/output_inbox.h"
#include "terminal/pty.h"

namespace tandrel::terminal {

// Size of one read of the terminal.
inline constexpr std::size_t kReadChunkBytes = 8192;
// A batch is sent once it holds this much, which bounds the size of one event.
inline constexpr std::size_t kBatchFlushBytes = 65536;
// A batch is sent at the latest this long after its first byte arrived. Measured from the
// first byte, not the last: output that trickles in (a spinner, tokens every few ms) would
// otherwise wait for 64 KiB to gather.
inline constexpr auto kBatchDeadline = std::chrono::milliseconds(16);

// The most one event carries: a batch that reached the threshold with one more read.
inline constexpr std::size_t kMaxBatchBytes = kBatchFlushBytes + kReadChunkBytes - 1;

// Text of a pane whose reader stopped without reporting the end or an error.
inline constexpr const char* kReaderStopped = "Terminal output reader stopped unexpectedly";

// Takes from the front of `buffer` at most `limit` bytes, ending on a character boundary, and
// decodes them; an incomplete sequence (at most 3 bytes) that later bytes may complete stays
// in `buffer`. Invalid bytes become U+FFFD. With `at_end`, a tail within `limit` is taken
// whole (an incomplete sequence becomes U+FFFD too).
std::string take_decoded(std::string& buffer, bool at_end, std::size_t limit = kMaxBatchBytes);

// Emits `terminal-output` events for what `buffer` holds up to a character boundary
// (everything when `at_end`), in events of at most kMaxBatchBytes; nothing when that is empty.
void flush_terminal_output(Platform& app, const std::string& pane_id, std::uint64_t process_id,
                           std::string& buffer, bool at_end);

// Emits one `terminal-status` event.
void emit_terminal_status(Platform& app, const std::string& pane_id, std::uint64_t process_id,
                          std::string_view status, const std::optional<std::string>& message);

// Sends what arrives in `inbox` as `terminal-output` batches (at 64 KiB, at the deadline of a
// batch's first byte, at the end), then the end as one `terminal-status`.
void batch_output(Platform& app, const std::string& pane_id, std::uint64_t process_id, OutputInbox& inbox);

// The streaming thread's body (it starts the reader thread).
void stream_output(Platform& app, TerminalManager manager, std::string pane_id, std::uint64_t process_id,
                   std::shared_ptr<ChildProcess> child, PtyReader reader);

// Ends a process that cannot be streamed: kills the child, removes the record if it is still
// this process's, and reports "failed" with `message`.
void abandon_process(Platform& app, TerminalManager& manager, const std::string& pane_id, std::uint64_t process_id,
                     const std::shared_ptr<ChildProcess>& child, const std::string& message);

}  // namespace tandrel::terminal
