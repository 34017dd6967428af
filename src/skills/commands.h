// Command handlers of the skills area.
#pragma once

#include "lib/command.h"

namespace tandrel::skills {

CommandResult list_skills(const CommandContext& ctx, const Json& args);
CommandResult list_anthropic_skills(const CommandContext& ctx, const Json& args);
CommandResult install_anthropic_skill(const CommandContext& ctx, const Json& args);

}  // namespace tandrel::skills
