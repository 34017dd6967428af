#include "terminal/streaming.h"

#include <cstring>
#include <system_error>
#include <thread>

#include "lib/utf8.h"
#include "terminal/output_flow.h"
#include "terminal/output_inbox.h"

namespace tandrel::terminal {

namespace {

// The reader thread: reads the terminal until the end or an error. A reader that stops any
// other way (an exception) still ends the inbox, so the pane is reported "failed". Each read
// tells the foreground watcher: output is when a pane's foreground program most often changes.
void read_terminal(PtyReader reader, std::shared_ptr<OutputInbox> inbox, TerminalManager manager) {
  struct Ending {
    OutputInbox& inbox;
    ~Ending() { inbox.finish(OutputInbox::End::ReaderGone); }
  } ending{*inbox};
  try {
    char buffer[kReadChunkBytes];
    for (;;) {
      auto got = reader.read(buffer, sizeof buffer);
      if (!got) return inbox->finish(OutputInbox::End::Error, std::move(got.error()));
      if (*got == 0) return inbox->finish(OutputInbox::End::Data);
      inbox->push(std::string_view(buffer, *got));
      manager.output_seen();
    }
  } catch (...) {
  }
}

// Length of the leading run of ASCII bytes, eight at a time: terminal output is mostly ASCII,
// and this is the part the lossy decoding would otherwise walk byte by byte.
std::size_t ascii_prefix(std::string_view s) {
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, s.data() + i, sizeof word);
    if ((word & 0x8080808080808080ULL) != 0) break;
  }
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i;
}

// Whether `buffer` holds anything but an incomplete character.
bool has_text(const std::string& buffer) { return complete_utf8_prefix(buffer) > 0; }

void emit_quietly(Platform& app, std::string_view event, const OrderedJson& payload) {
  try {
    app.emit(event, payload);
  } catch (...) {
    // Delivery errors are ignored; the stream goes on.
  }
}

void emit_output(Platform& app, const std::string& pane_id, std::uint64_t process_id, std::string text) {
  try {
    app.emit_terminal_output(pane_id, process_id, std::move(text));
  } catch (...) {
    // Delivery errors are ignored; the stream goes on.
  }
}

}  // namespace

std::string take_decoded(std::string& buffer, bool at_end, std::size_t limit) {
  const std::string_view front = std::string_view(buffer).substr(0, limit);
  const std::size_t complete = at_end && front.size() == buffer.size() ? front.size() : complete_utf8_prefix(front);
  const std::string_view taken = front.substr(0, complete);
  const std::size_t ascii = ascii_prefix(taken);
  std::string text(taken.substr(0, ascii));
  if (ascii < taken.size()) text += to_valid_utf8(taken.substr(ascii));
  buffer.erase(0, complete);  // keeps the capacity
  return text;
}

void flush_terminal_output(Platform& app, const std::string& pane_id, std::uint64_t process_id, std::string& buffer,
                           bool at_end) {
  while (!buffer.empty()) {
    std::string text = take_decoded(buffer, at_end);
    if (text.empty()) return;  // only an incomplete character is left
    emit_output(app, pane_id, process_id, std::move(text));
  }
}

void emit_terminal_status(Platform& app, const std::string& pane_id, std::uint64_t process_id, std::string_view status,
                          const std::optional<std::string>& message) {
  OrderedJson payload = OrderedJson::object();
  payload["paneId"] = pane_id;
  payload["processId"] = process_id;
  payload["status"] = status;
  payload["message"] = message ? OrderedJson(*message) : OrderedJson(nullptr);
  emit_quietly(app, "terminal-status", payload);
}

void abandon_process(Platform& app, TerminalManager& manager, const std::string& pane_id, std::uint64_t process_id,
                     const std::shared_ptr<ChildProcess>& child, const std::string& message) {
  if (auto mine = manager.take_if_current(pane_id, process_id)) mine->close_input();
  (void)child->kill();
  emit_terminal_status(app, pane_id, process_id, "failed", message);
  ChildProcess::reap_when_ended(child);
}

void batch_output(Platform& app, const std::string& pane_id, std::uint64_t process_id, OutputInbox& inbox,
                  OutputFlow* flow, std::chrono::milliseconds batch_deadline) {
  using Clock = std::chrono::steady_clock;
  std::string buffer;
  buffer.reserve(kBatchFlushBytes + kReadChunkBytes);
  // When what waits in `buffer` goes out at the latest (none while it holds no text).
  std::optional<Clock::time_point> deadline;
  // When the last event went out; output before one deadline after it keeps coming.
  std::optional<Clock::time_point> last_sent;
  std::string error;
  const bool in_bytes = app.counts_output_in_bytes();

  // One event; then, while the page is too far behind, no more output is taken, so the inbox
  // fills and the reader stops reading.
  // Counted before it goes out: an acknowledgement that came before the count would find less
  // outstanding than it takes off, and the event's count would then stay for good.
  auto send = [&](std::string text) {
    if (flow) flow->sent(in_bytes ? text.size() : utf16_length(text));
    emit_output(app, pane_id, process_id, std::move(text));
    last_sent = Clock::now();
    if (flow) flow->wait_for_room();
  };
  auto send_ready = [&](bool at_end) {
    while (!buffer.empty()) {
      std::string text = take_decoded(buffer, at_end);
      if (text.empty()) return;  // only an incomplete character is left
      send(std::move(text));
    }
  };

  for (;;) {
    const std::size_t fill = kBatchFlushBytes - std::min(buffer.size(), kBatchFlushBytes - 1);
    const auto end = inbox.take(buffer, deadline, fill, error);
    if (end != OutputInbox::End::None) {
      send_ready(true);
      switch (end) {
        case OutputInbox::End::Data:
          emit_terminal_status(app, pane_id, process_id, "exited", std::nullopt);
          break;
        case OutputInbox::End::Error:
          emit_terminal_status(app, pane_id, process_id, "failed", error);
          break;
        case OutputInbox::End::ReaderGone:
        case OutputInbox::End::None:
          emit_terminal_status(app, pane_id, process_id, "failed", std::string(kReaderStopped));
          break;
      }
      break;
    }
    const auto now = Clock::now();
    if (buffer.size() >= kBatchFlushBytes) {
      // A backlog goes out in full batches; what is left starts the next one.
      while (buffer.size() >= kBatchFlushBytes) send(take_decoded(buffer, false));
      deadline = has_text(buffer) ? std::optional(Clock::now() + batch_deadline) : std::nullopt;
    } else if (deadline && now >= *deadline) {
      send_ready(false);
      deadline.reset();
    } else if (!deadline && has_text(buffer)) {
      if (!last_sent || now - *last_sent >= batch_deadline) {
        send_ready(false);  // after a quiet spell: at once
      } else {
        deadline = *last_sent + batch_deadline;
      }
    }
  }
}

void stream_output(Platform& app, TerminalManager manager, std::string pane_id, std::uint64_t process_id,
                   std::shared_ptr<ChildProcess> child, PtyReader reader) {
  auto inbox = std::make_shared<OutputInbox>();
  try {
    std::thread(read_terminal, std::move(reader), inbox, manager).detach();
  } catch (const std::system_error& e) {
    abandon_process(app, manager, pane_id, process_id, child, errno_text(e.code().value()));
    return;
  }

  // The flow of this process's record; none when the page does not acknowledge, or when the
  // process was already replaced or killed (nobody would acknowledge its output).
  std::shared_ptr<OutputFlow> flow;
  if (app.acknowledges_output()) {
    if (auto record = manager.find(pane_id); record && record->process_id() == process_id) flow = record->output_flow();
  }
  batch_output(app, pane_id, process_id, *inbox, flow.get());

  // A newer process of the pane (another id) stays.
  if (auto mine = manager.take_if_current(pane_id, process_id)) mine->close_input();
  ChildProcess::reap_when_ended(child);
}

}  // namespace tandrel::terminal
