// The JSON type used across the native side. nlohmann's default object keeps members in
// ascending byte order of their names, which is the order stored JSON must have.
#pragma once

#include <nlohmann/json.hpp>

namespace tandrel {
using Json = nlohmann::json;
// Records returned to the front end keep their members in the order they were written.
using OrderedJson = nlohmann::ordered_json;
}  // namespace tandrel
