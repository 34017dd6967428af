// Command handlers of the cloud sync area.
#pragma once

#include "lib/command.h"

namespace tandrel::cloud_sync {

CommandResult cloud_sync_status(const CommandContext& ctx, const Json& args);
CommandResult cloud_sync_now(const CommandContext& ctx, const Json& args);
CommandResult cloud_sync_api_key_status(const CommandContext& ctx, const Json& args);
CommandResult set_cloud_sync_api_key(const CommandContext& ctx, const Json& args);
CommandResult delete_cloud_sync_api_key(const CommandContext& ctx, const Json& args);
CommandResult verify_cloud_sync_api_key(const CommandContext& ctx, const Json& args);

}  // namespace tandrel::cloud_sync
