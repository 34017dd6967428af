// Commands of this area that are not built yet.
#include "cloud_sync/commands.h"
#include "lib/pending.h"

namespace tandrel::cloud_sync {

// Each of these six cloud-sync command handlers ignores its context and JSON arguments and returns
// only what not_available_yet() produces. A caller therefore gets the same answer from every one
// of them, whatever it sends.
CommandResult cloud_sync_status(const CommandContext&, const Json&) { return not_available_yet(); }
CommandResult cloud_sync_now(const CommandContext&, const Json&) { return not_available_yet(); }
CommandResult cloud_sync_api_key_status(const CommandContext&, const Json&) { return not_available_yet(); }
CommandResult set_cloud_sync_api_key(const CommandContext&, const Json&) { return not_available_yet(); }
CommandResult delete_cloud_sync_api_key(const CommandContext&, const Json&) { return not_available_yet(); }
CommandResult verify_cloud_sync_api_key(const CommandContext&, const Json&) { return not_available_yet(); }

}  // namespace tandrel::cloud_sync
