// The periodic sync loop, started once by the setup hook.
#pragma once

#include "lib/command.h"

namespace tandrel::cloud_sync {

// Runs for the life of the process on a runtime worker.
void install(const CommandContext& ctx);

}  // namespace tandrel::cloud_sync
