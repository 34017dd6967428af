// The pane-process commands: spawn_shell, run_command, write_to_process, resize_terminal,
// kill_process, launch_agent_for_task.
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

}  // namespace

CommandResult spawn_shell(const CommandContext& ctx, const Json& args) {
  const std::string program = args.contains("shell") ? args["shell"].get<std::string>() : default_shell();
  return null_reply(spawn_process(ctx.app, ctx.manager, args["paneId"].get<std::string>(),
                                  args["cwd"].get<std::string>(), program, {}, spawn_size(args)));
}

CommandResult run_command(const CommandContext& ctx, const Json& args) {
  const auto pane_id = args["paneId"].get<std::string>();
  const std::string typed = args["command"].get<std::string>() + "\r\n";
  if (auto record = ctx.manager.find(pane_id)) return null_reply(record->write(typed));
  auto spawned =
      spawn_process(ctx.app, ctx.manager, pane_id, args["cwd"].get<std::string>(), default_shell(), {}, spawn_size(args));
  if (!spawned) return fail(spawned.error());
  return null_reply(write_to_process(ctx.manager, pane_id, typed));
}

CommandResult write_to_process(const CommandContext& ctx, const Json& args) {
  return null_reply(
      write_to_process(ctx.manager, args["paneId"].get<std::string>(), args["input"].get<std::string>()));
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
