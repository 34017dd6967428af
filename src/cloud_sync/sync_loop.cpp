#include "cloud_sync/sync_loop.h"

namespace tandrel::cloud_sync {

void install(const CommandContext&) {}

}  // namespace tandrel::cloud_sync
