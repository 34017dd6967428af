// Values the native side writes into rows: new ids, the current time as text, and the stored
// form of JSON.
#pragma once

#include <chrono>
#include <string>

#include "lib/json.h"
#include "lib/rfc3339.h"

namespace tandrel::db {

// A random version-4 UUID, lower-case and hyphenated (36 characters).
std::string new_id();

// UTC RFC 3339 text with the offset +00:00 and a fraction of 3, 6 or 9 digits only when the
// instant is not a whole second: "2026-01-02T03:04:05+00:00", "2026-01-02T03:04:05.120+00:00".
using tandrel::rfc3339_now;
using tandrel::rfc3339_text;

// The stored form of JSON: compact, object members in ascending byte order at every depth,
// numbers as parsed. (`Json` objects already keep their members in that order.)
std::string stored_json_text(const Json& value);
// The same, written into room for `expected_size` bytes made first.
std::string stored_json_text(const Json& value, std::size_t expected_size);

}  // namespace tandrel::db
