#include "terminal/streaming.h"

#include <system_error>
#include <thread>

#include "lib/utf8.h"
#include "terminal/channel.h"

namespace tandrel::terminal {

namespace {

// One message from the reader thread.
struct TerminalRead {
  enum class Kind { Data, End, Error };
  Kind kind = Kind::Data;
  std::string bytes;  // the chunk read, or the read error's text
};

using ReadChannel = Channel<TerminalRead>;

void read_terminal(PtyReader reader, ReadChannel::Sender sender) {
  try {
    char buffer[kReadChunkBytes];
    for (;;) {
      auto got = reader.read(buffer, sizeof buffer);
      if (!got) {
        sender.send({TerminalRead::Kind::Error, std::move(got.error())});
        return;
      }
      if (*got == 0) {
        sender.send({TerminalRead::Kind::End, {}});
        return;
      }
      if (!sender.send({TerminalRead::Kind::Data, std::string(buffer, *got)})) return;
    }
  } catch (...) {
    // Leaving drops the sender: the streaming thread sees the channel close and reports the
    // pane failed after sending what it has.
  }
}

void emit_quietly(Platform& app, std::string_view event, const OrderedJson& payload) {
  try {
    app.emit(event, payload);
  } catch (...) {
    // Delivery errors are ignored; the stream goes on.
  }
}

}  // namespace

std::string take_decoded(std::string& buffer, bool at_end) {
  const std::size_t complete = at_end ? buffer.size() : complete_utf8_prefix(buffer);
  std::string text = to_valid_utf8(std::string_view(buffer).substr(0, complete));
  buffer.erase(0, complete);  // keeps the capacity
  return text;
}

void flush_terminal_output(Platform& app, const std::string& pane_id, std::uint64_t process_id, std::string& buffer,
                           bool at_end) {
  if (buffer.empty()) return;
  std::string text = take_decoded(buffer, at_end);
  if (text.empty()) return;
  OrderedJson payload = OrderedJson::object();
  payload["paneId"] = pane_id;
  payload["data"] = std::move(text);
  payload["processId"] = process_id;
  emit_quietly(app, "terminal-output", payload);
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

void stream_output(Platform& app, TerminalManager manager, std::string pane_id, std::uint64_t process_id,
                   std::shared_ptr<ChildProcess> child, PtyReader reader) {
  auto [sender, receiver] = ReadChannel::open();
  try {
    std::thread(read_terminal, std::move(reader), std::move(sender)).detach();
  } catch (const std::system_error& e) {
    abandon_process(app, manager, pane_id, process_id, child, errno_text(e.code().value()));
    return;
  }

  std::string buffer;
  buffer.reserve(kBatchFlushBytes + kReadChunkBytes);
  // Set by the first byte of a batch; the batch goes out by then at the latest.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  TerminalRead message;
  bool streaming = true;
  while (streaming) {
    switch (receiver.receive(message, deadline)) {
      case ReadChannel::Wait::TimedOut:
        flush_terminal_output(app, pane_id, process_id, buffer, false);
        deadline.reset();
        break;
      case ReadChannel::Wait::Closed:
        flush_terminal_output(app, pane_id, process_id, buffer, true);
        emit_terminal_status(app, pane_id, process_id, "failed", std::string(kReaderStopped));
        streaming = false;
        break;
      case ReadChannel::Wait::Message:
        switch (message.kind) {
          case TerminalRead::Kind::Data: {
            const auto now = std::chrono::steady_clock::now();
            if (!deadline) deadline = now + kBatchDeadline;
            buffer.append(message.bytes);
            if (buffer.size() >= kBatchFlushBytes || now >= *deadline) {
              flush_terminal_output(app, pane_id, process_id, buffer, false);
              deadline.reset();
            }
            break;
          }
          case TerminalRead::Kind::End:
            flush_terminal_output(app, pane_id, process_id, buffer, true);
            emit_terminal_status(app, pane_id, process_id, "exited", std::nullopt);
            streaming = false;
            break;
          case TerminalRead::Kind::Error:
            flush_terminal_output(app, pane_id, process_id, buffer, true);
            emit_terminal_status(app, pane_id, process_id, "failed", message.bytes);
            streaming = false;
            break;
        }
        break;
    }
  }

  // A newer process of the pane (another id) stays.
  if (auto mine = manager.take_if_current(pane_id, process_id)) mine->close_input();
  ChildProcess::reap_when_ended(child);
}

}  // namespace tandrel::terminal
