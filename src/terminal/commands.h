// Command handlers of the terminal area.
#pragma once

#include "lib/command.h"

namespace tandrel::terminal {

// Each handler gets the command context and its JSON arguments; those returning CommandResult
// answer by returning it.
CommandResult spawn_shell(const CommandContext& ctx, const Json& args);
// This handler and write_to_process answer through the ReplyFn they receive rather than through a
// return value.
void run_command(const CommandContext& ctx, const Json& args, ReplyFn reply);
void write_to_process(const CommandContext& ctx, const Json& args, ReplyFn reply);
CommandResult resize_terminal(const CommandContext& ctx, const Json& args);
CommandResult acknowledge_terminal_output(const CommandContext& ctx, const Json& args);
CommandResult kill_process(const CommandContext& ctx, const Json& args);
CommandResult launch_agent_for_task(const CommandContext& ctx, const Json& args);
CommandResult get_cwd(const CommandContext& ctx, const Json& args);
CommandResult get_cwds(const CommandContext& ctx, const Json& args);
// The answer's payload has the shape foreground_json builds.
CommandResult get_pane_foreground(const CommandContext& ctx, const Json& args);
CommandResult detect_shells(const CommandContext& ctx, const Json& args);

}  // namespace tandrel::terminal
