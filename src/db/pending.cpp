// Commands of this area that are not built yet.
#include "db/commands.h"
#include "lib/pending.h"

namespace tandrel::db {

// Each command here ignores both its context and its arguments and answers not_available_yet(), so
// no request reaches the database and no payload, however shaped, is read.
CommandResult create_task(const CommandContext&, const Json&) { return not_available_yet(); }
CommandResult create_agent(const CommandContext&, const Json&) { return not_available_yet(); }
CommandResult create_mission(const CommandContext&, const Json&) { return not_available_yet(); }
CommandResult update_task(const CommandContext&, const Json&) { return not_available_yet(); }
CommandResult update_agent(const CommandContext&, const Json&) { return not_available_yet(); }
CommandResult update_mission(const CommandContext&, const Json&) { return not_available_yet(); }
CommandResult assign_task(const CommandContext&, const Json&) { return not_available_yet(); }
// The settings and memory commands have the same shape: the same parameters as the working
// commands, and the same not_available_yet() result for every call.
CommandResult get_settings(const CommandContext&, const Json&) { return not_available_yet(); }
CommandResult update_settings(const CommandContext&, const Json&) { return not_available_yet(); }
CommandResult create_memory_note(const CommandContext&, const Json&) { return not_available_yet(); }
CommandResult search_memory(const CommandContext&, const Json&) { return not_available_yet(); }
CommandResult index_memory(const CommandContext&, const Json&) { return not_available_yet(); }

}  // namespace tandrel::db
