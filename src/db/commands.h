// Command handlers of the db area.
#pragma once

#include "lib/command.h"

namespace tandrel::db {

CommandResult create_task(const CommandContext& ctx, const Json& args);
CommandResult create_agent(const CommandContext& ctx, const Json& args);
CommandResult create_mission(const CommandContext& ctx, const Json& args);
CommandResult update_task(const CommandContext& ctx, const Json& args);
CommandResult update_agent(const CommandContext& ctx, const Json& args);
CommandResult update_mission(const CommandContext& ctx, const Json& args);
CommandResult assign_task(const CommandContext& ctx, const Json& args);
CommandResult get_settings(const CommandContext& ctx, const Json& args);
CommandResult update_settings(const CommandContext& ctx, const Json& args);
CommandResult create_memory_note(const CommandContext& ctx, const Json& args);
// Always answers an empty array, whatever the arguments.
CommandResult search_memory(const CommandContext& ctx, const Json& args);
// Always answers null, whatever the arguments.
CommandResult index_memory(const CommandContext& ctx, const Json& args);

}  // namespace tandrel::db
