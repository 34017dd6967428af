// Reading and writing JSON text at the process's edges (the page, the host protocol).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lib/json.h"
#include "lib/result.h"

namespace tandrel {

// Parses JSON text. A "\uXXXX" escape of a lone UTF-16 surrogate (pages can produce them when a
// string is cut between the halves of a pair) becomes U+FFFD instead of failing the parse.
Result<Json> parse_json_text(std::string_view text);

// How a JSON reader describes a value it did not expect: "integer `7`", "string \"x\"",
// "null", "map", "sequence".
std::string describe_json_value(const Json& value);

// Reading typed members of a reply record: a missing or null member is absent; any other type
// than the expected one gives "invalid type: {found}, expected {what}".
Result<std::optional<std::string>> optional_text_member(const Json& object, const char* key);
Result<std::optional<bool>> optional_bool_member(const Json& object, const char* key);

// Compact JSON text; invalid UTF-8 in strings becomes U+FFFD rather than throwing.
std::string to_json_text(const Json& value);
std::string to_json_text(const OrderedJson& value);

}  // namespace tandrel
