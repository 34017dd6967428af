/*
 * Makes random version-4 UUIDs as lower-case hyphenated text through libuuid.
 */
#include "lib/ids.h"

#include <uuid/uuid.h>

namespace tandrel {

std::string new_uuid() {
  uuid_t raw;
  uuid_generate_random(raw);
  // Thirty-six characters plus the NUL that uuid_unparse_lower writes.
  char text[37];
  uuid_unparse_lower(raw, text);
  return text;
}

}  // namespace tandrel
