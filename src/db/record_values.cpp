/*
 * Gives the row-value helpers their bodies, each passing straight through to the shared id or
 * JSON-text routine.
 */
#include "db/record_values.h"

#include "lib/ids.h"
#include "lib/json_text.h"

namespace tandrel::db {

std::string new_id() { return new_uuid(); }

std::string stored_json_text(const Json& value) { return to_json_text(value); }

std::string stored_json_text(const Json& value, std::size_t expected_size) {
  return to_json_text(value, expected_size);
}

}  // namespace tandrel::db
