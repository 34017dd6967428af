// Command handlers of the cloud sync area.
#pragma once

#include "lib/command.h"

namespace tandrel::cloud_sync {

CommandResult cloud_sync_status(const CommandContext& ctx, const Json& args);
asio::awaitable<CommandResult> cloud_sync_now(CommandContext ctx, Json args);
CommandResult cloud_sync_api_key_status(const CommandContext& ctx, const Json& args);
// Why the keyring cannot be read or written without asking the user, or null; asks nothing.
CommandResult credential_store_status(const CommandContext& ctx, const Json& args);
CommandResult set_cloud_sync_api_key(const CommandContext& ctx, const Json& args);
CommandResult delete_cloud_sync_api_key(const CommandContext& ctx, const Json& args);
asio::awaitable<CommandResult> verify_cloud_sync_api_key(CommandContext ctx, Json args);

}  // namespace tandrel::cloud_sync
