// Command handlers of the git area.
#pragma once

#include "lib/command.h"

namespace tandrel::git {

CommandResult git_status(const CommandContext& ctx, const Json& args);
CommandResult git_diff(const CommandContext& ctx, const Json& args);
CommandResult git_diff_stat(const CommandContext& ctx, const Json& args);
CommandResult git_changed_files(const CommandContext& ctx, const Json& args);

}  // namespace tandrel::git
