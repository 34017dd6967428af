// Commands of this area that are not built yet.
#include "terminal/commands.h"
#include "lib/pending.h"

namespace tandrel::terminal {

// Each of these ignores its context and arguments and answers with not_available_yet(), so every
// call gets the same reply whatever the request holds, and none of them touches a pane, the
// manager or any process.
CommandResult spawn_shell(const CommandContext&, const Json&) { return not_available_yet(); }
CommandResult run_command(const CommandContext&, const Json&) { return not_available_yet(); }
CommandResult write_to_process(const CommandContext&, const Json&) { return not_available_yet(); }
CommandResult resize_terminal(const CommandContext&, const Json&) { return not_available_yet(); }
CommandResult kill_process(const CommandContext&, const Json&) { return not_available_yet(); }
CommandResult launch_agent_for_task(const CommandContext&, const Json&) { return not_available_yet(); }
CommandResult get_cwd(const CommandContext&, const Json&) { return not_available_yet(); }
CommandResult get_cwds(const CommandContext&, const Json&) { return not_available_yet(); }
CommandResult detect_shells(const CommandContext&, const Json&) { return not_available_yet(); }

}  // namespace tandrel::terminal
