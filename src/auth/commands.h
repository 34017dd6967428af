// Command handlers of the auth area.
#pragma once

#include "lib/command.h"

namespace tandrel::auth {

// Four handlers are coroutines that take their context and arguments by value, so both outlive
// each suspension; corvane_logout alone runs synchronously.
asio::awaitable<CommandResult> corvane_auth_status(CommandContext ctx, Json args);
CommandResult corvane_logout(const CommandContext& ctx, const Json& args);
asio::awaitable<CommandResult> corvane_login(CommandContext ctx, Json args);
asio::awaitable<CommandResult> corvane_signup(CommandContext ctx, Json args);
asio::awaitable<CommandResult> corvane_start_web_login(CommandContext ctx, Json args);

}  // namespace tandrel::auth
