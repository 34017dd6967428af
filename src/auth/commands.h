// Command handlers of the auth area.
#pragma once

#include "lib/command.h"

namespace tandrel::auth {

CommandResult corvane_auth_status(const CommandContext& ctx, const Json& args);
CommandResult corvane_logout(const CommandContext& ctx, const Json& args);
CommandResult corvane_login(const CommandContext& ctx, const Json& args);
CommandResult corvane_signup(const CommandContext& ctx, const Json& args);
CommandResult corvane_start_web_login(const CommandContext& ctx, const Json& args);

}  // namespace tandrel::auth
