// The headless front: the command table over JSON lines on standard input and output.
//
// Requests:  {"id": 1, "cmd": "get_settings", "args": {}}   (one per line)
//            {"id": 2, "cmd": "x", "bytes": "..."}           (arguments sent as raw bytes)
// Replies:   {"id": 1, "ok": <value>}  or  {"id": 1, "error": "<message>"}
// Events:    {"event": "terminal-output", "payload": {...}}
#pragma once

#include <csignal>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "app/app.h"

namespace tandrel {

class HeadlessShell final : public Shell {
 public:
  HeadlessShell(std::FILE* in, std::FILE* out);

  // Signals that end the host as the end of its input does (panes ended first). The event loop
  // waits for them on a thread of its own when the caller has blocked them in every thread.
  static constexpr int kEndingSignals[] = {SIGTERM, SIGINT, SIGHUP};

  void emit(std::string_view event, const OrderedJson& payload) override;
  Result<std::string> read_clipboard_text() override;
  Status write_clipboard_text(const std::string& text) override;
  Result<std::optional<std::string>> pick_directory() override;
  Result<std::optional<std::string>> pick_directory_in(const std::filesystem::path& start) override;
  Status open_url(const std::string& url) override;
  std::filesystem::path local_data_dir() const override;
  std::filesystem::path resource_dir() const override;

  void build_context() override {}
  int run_event_loop(App& app) override;

 private:
  // One line given in parts, written as they stand: a reply's spliced value of a megabyte goes
  // out from where the command left it, not copied into the line first.
  void write_line(std::initializer_list<std::string_view> parts);
  void write_line(const std::string& line) { write_line({std::string_view(line)}); }
  // Writes the parts and a newline straight to the descriptor, every byte.
  void write_out(std::initializer_list<std::string_view> parts);
  void write_reply(const OrderedJson& id, const CommandResult& result);
  void handle_line(App& app, std::string_view line);
  // The usual reading of a request line, for what the fast reader does not take.
  void handle_request_outline(App& app, std::string_view line);
  // Ends the host (panes first) on a signal of kEndingSignals, from a thread of its own.
  void wait_for_ending_signals(App& app);
  void start_request(App& app, const std::string& cmd, Json args, bool bytes_payload, OrderedJson id);

  std::FILE* in_;
  std::FILE* out_;
  // Whether standard output is a pipe, whose backlog long lines keep short (see write_line).
  const bool out_is_pipe_;
  // Turns at standard output: one line at a time, short lines (replies, an echoed keystroke)
  // before long ones (a flooding pane's batches), so a flood never queues in front of them.
  std::mutex out_mutex_;
  std::condition_variable out_turn_;
  bool out_busy_ = false;
  std::size_t short_lines_waiting_ = 0;

  std::mutex clipboard_mutex_;
  std::optional<std::string> clipboard_;

  // Requests still being answered; at end of input the host gives them a short time to finish.
  std::mutex pending_mutex_;
  std::condition_variable pending_cv_;
  std::size_t pending_ = 0;
};

}  // namespace tandrel
