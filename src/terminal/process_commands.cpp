// The pane-process commands: spawn_shell, run_command, write_to_process, resize_terminal,
// kill_process, launch_agent_for_task.
#include <asio/steady_timer.hpp>
#include <cerrno>
#include <chrono>
#include <memory>

#include "lib/runtime.h"
#include "terminal/commands.h"
#include "terminal/processes.h"

namespace tandrel::terminal {

namespace {

// `rows` when present and not 0, else 32, by `cols` when present and not 0, else 120.
PtySize spawn_size(const Json& args) {
  auto dimension = [&](const char* key, std::uint16_t fallback) {
    if (!args.contains(key)) return fallback;
    const auto value = args[key].get<std::uint16_t>();
    return value == 0 ? fallback : value;
  };
  return PtySize{dimension("rows", kDefaultRows), dimension("cols", kDefaultCols)};
}

CommandResult null_reply(const Status& status) {
  if (!status) return fail(status.error());
  return OrderedJson(nullptr);
}

// Types `line` (with its Enter) into the pane and answers once the terminal has taken it.
void type_now(const TerminalManager::Record& record, std::string line, ReplyFn reply) {
  record->write(std::move(line), [reply = std::move(reply)](Status status) { reply(null_reply(status)); });
}

// A long line waiting for the pane's shell to edit lines itself. Checked on a timer, so no
// worker is held while the shell starts; the pending timer keeps the wait alive.
struct LineEditorWait : std::enable_shared_from_this<LineEditorWait> {
  LineEditorWait(asio::any_io_executor executor, TerminalManager::Record record, std::string typed, ReplyFn reply)
      : timer(std::move(executor)),
        deadline(std::chrono::steady_clock::now() + kLineEditorWait),
        record(std::move(record)),
        typed(std::move(typed)),
        reply(std::move(reply)) {}

  void check() {
    if (record->input_closed()) return reply(fail(errno_text(EPIPE)));  // the pane was closed meanwhile
    if (!record->in_line_mode()) return type_now(record, std::move(typed), std::move(reply));
    if (std::chrono::steady_clock::now() >= deadline) return reply(fail(line_mode_refusal(typed.size() - 1)));
    timer.expires_after(kLineEditorCheck);
    timer.async_wait([self = shared_from_this()](const std::error_code&) { self->check(); });
  }

  asio::steady_timer timer;
  const std::chrono::steady_clock::time_point deadline;
  const TerminalManager::Record record;
  std::string typed;
  ReplyFn reply;
};

// Types `command` and Enter into the pane and answers once the terminal has taken the line. A
// terminal's Enter is CR alone: a line feed after it would reach the program the line starts
// as its first input. A line longer than line mode holds waits until the pane's shell edits
// lines itself (its terminal out of line mode), so it reaches the shell whole, or is refused.
void type_line(asio::any_io_executor executor, TerminalManager::Record record, std::string command, ReplyFn reply) {
  const bool fits = fits_line_mode(command);
  std::string typed = std::move(command) + "\r";
  if (fits || !record->in_line_mode()) return type_now(record, std::move(typed), std::move(reply));
  std::make_shared<LineEditorWait>(std::move(executor), std::move(record), std::move(typed), std::move(reply))->check();
}
}  // namespace

CommandResult spawn_shell(const CommandContext& ctx, const Json& args) {
  const std::string program = args.contains("shell") ? args["shell"].get<std::string>() : default_shell();
  return null_reply(spawn_process(ctx.app, ctx.manager, args["paneId"].get<std::string>(),
                                  args["cwd"].get<std::string>(), program, {}, spawn_size(args)));
}

void run_command(const CommandContext& ctx, const Json& args, ReplyFn reply) {
  const auto pane_id = args["paneId"].get<std::string>();
  std::string command = args["command"].get<std::string>();
  if (auto checked = check_command_line(command); !checked) return reply(fail(std::move(checked.error())));
  auto record = ctx.manager.find(pane_id);
  if (!record) {
    auto spawned = spawn_process(ctx.app, ctx.manager, pane_id, args["cwd"].get<std::string>(), default_shell(), {},
                                 spawn_size(args));
    if (!spawned) return reply(fail(std::move(spawned.error())));
    record = ctx.manager.find(pane_id);
    if (!record) return reply(fail(kNoProcessForPane));
  }
  type_line(ctx.runtime.executor(), std::move(record), std::move(command), std::move(reply));
}

void write_to_process(const CommandContext& ctx, const Json& args, ReplyFn reply) {
  write_to_process(ctx.manager, args["paneId"].get<std::string>(), args["input"].get<std::string>(),
                   [reply = std::move(reply)](Status status) { reply(null_reply(status)); });
}

CommandResult resize_terminal(const CommandContext& ctx, const Json& args) {
  auto record = ctx.manager.find(args["paneId"].get<std::string>());
  if (!record) return OrderedJson(nullptr);
  return null_reply(record->resize(PtySize{args["rows"].get<std::uint16_t>(), args["cols"].get<std::uint16_t>()}));
}

CommandResult kill_process(const CommandContext& ctx, const Json& args) {
  auto record = ctx.manager.take(args["paneId"].get<std::string>());
  if (!record) return OrderedJson(nullptr);
  return null_reply(record->kill());
}

CommandResult launch_agent_for_task(const CommandContext&, const Json&) {
  return fail("Frontend has the live prompt context; falling back to run_command");
}

}  // namespace tandrel::terminal
