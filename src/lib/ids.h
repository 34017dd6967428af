// Identifiers made by the native side: random version-4 UUIDs, lower case with hyphens.
#pragma once

#include <string>

namespace tandrel {
std::string new_uuid();
}  // namespace tandrel
