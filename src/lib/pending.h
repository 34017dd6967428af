// Answer of a command whose area is not built yet.
#pragma once

#include "lib/result.h"

namespace tandrel {
inline CommandResult not_available_yet() { return fail("Not available yet"); }
}  // namespace tandrel
