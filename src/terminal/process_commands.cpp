// The pane-process commands: spawn_shell, run_command, write_to_process, resize_terminal,
// kill_process, launch_agent_for_task.
#include <asio/steady_timer.hpp>
#include <chrono>
#include <functional>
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

// Types `command` and Enter into the pane and answers once the terminal has taken the line. A
// terminal's Enter is CR alone: a line feed after it would reach the program the line starts
// as its first input. A line longer than line mode holds waits until the pane's shell edits
// lines itself (its terminal out of line mode), so it reaches the shell whole, or is refused.
void type_line(asio::any_io_executor executor, TerminalManager::Record record, std::string command, ReplyFn reply) {
  const bool fits = fits_line_mode(command);
  std::string typed = std::move(command) + "\r";
  auto type_now = [record, reply](std::string line) {
    record->write(std::move(line), [reply](Status status) { reply(null_reply(status)); });
  };
  if (fits || !record->in_line_mode()) return type_now(std::move(typed));

  struct Wait {
    asio::steady_timer timer;
    std::chrono::steady_clock::time_point deadline;
  };
  auto wait = std::make_shared<Wait>(Wait{asio::steady_timer(executor), std::chrono::steady_clock::now() + kLineEditorWait});
  // Checked on a timer, so no worker is held while the shell starts.
  auto check = std::make_shared<std::function<void()>>();
  *check = [wait, check, record, reply, type_now, typed = std::move(typed)]() mutable {
    if (!record->in_line_mode()) {
      type_now(std::move(typed));
    } else if (std::chrono::steady_clock::now() >= wait->deadline) {
      reply(fail(line_mode_refusal(typed.size() - 1)));
    } else {
      wait->timer.expires_after(kLineEditorCheck);
      wait->timer.async_wait([check](const std::error_code&) { (*check)(); });
      return;
    }
    *check = nullptr;  // breaks the cycle of the check holding itself
  };
  (*check)();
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
