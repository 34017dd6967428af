// Command handlers of the project area: opening a project and choosing its folder.
#pragma once

#include "lib/command.h"

namespace tandrel::project {

CommandResult open_project(const CommandContext& ctx, const Json& args);
CommandResult open_workspace(const CommandContext& ctx, const Json& args);
CommandResult pick_project_directory(const CommandContext& ctx, const Json& args);

}  // namespace tandrel::project
