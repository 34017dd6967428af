// Output streaming: each pane process has a reader thread, which reads the terminal in
// 8192-byte chunks, and a streaming thread, which gathers the chunks into batches, sends them
// as `terminal-output` events, reports the end as a `terminal-status` event and removes the
// pane's record if it still belongs to this process.
//
// Output after a quiet spell goes out at once (an echoed keystroke must not wait for a
// deadline); output that keeps coming is gathered into batches, so a flooding pane sends about
// one event per deadline or per full batch. Each pane has its own threads and queues, so one
// pane's backlog never holds up another's events.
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
#include "terminal/output_flow.h"
#include "terminal/output_inbox.h"
#include "terminal/pty.h"

namespace tandrel::terminal {

// Size of one read of the terminal.
inline constexpr std::size_t kReadChunkBytes = 8192;
// A batch is sent once it holds this much, which bounds the size of one event.
inline constexpr std::size_t kBatchFlushBytes = 65536;
// Output that keeps coming goes out at the latest this long after the event before it (one
// frame): measured from there, not from the last byte, as output that trickles in (a spinner,
// tokens every few ms) would otherwise wait for 64 KiB to gather. Output arriving when the
// pane has sent nothing for this long is quiet-spell output and goes out at once.
inline constexpr auto kBatchDeadline = std::chrono::milliseconds(16);

// A full batch must fit in the reader's hand-over, or the streaming thread would wait for a
// batch that the reader, stopped at the hand-over's bound, can never complete.
static_assert(kInboxLimitBytes >= kBatchFlushBytes);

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

// Sends what arrives in `inbox` as `terminal-output` events (at once after a quiet spell, else
// at 64 KiB or at the deadline after the previous event, and at the end), then the end as one
// `terminal-status`. With a `flow`, each event is counted there and the sending waits while the
// page is too far behind. `deadline` is kBatchDeadline but for tests that must not depend on
// the machine's speed.
void batch_output(Platform& app, const std::string& pane_id, std::uint64_t process_id, OutputInbox& inbox,
                  OutputFlow* flow = nullptr, std::chrono::milliseconds deadline = kBatchDeadline);

// The streaming thread's body (it starts the reader thread).
void stream_output(Platform& app, TerminalManager manager, std::string pane_id, std::uint64_t process_id,
                   std::shared_ptr<ChildProcess> child, PtyReader reader);

// Ends a process that cannot be streamed: kills the child, removes the record if it is still
// this process's, and reports "failed" with `message`.
void abandon_process(Platform& app, TerminalManager& manager, const std::string& pane_id, std::uint64_t process_id,
                     const std::shared_ptr<ChildProcess>& child, const std::string& message);

}  // namespace tandrel::terminal
