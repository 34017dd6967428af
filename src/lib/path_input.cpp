/*
 * Strips blanks, quotes and byte-order marks from around path text pasted in the front end.
 */
#include "lib/path_input.h"

#include "lib/text.h"

namespace tandrel {

std::string clean_path_input(std::string_view text) {
  auto s = trim_space(text);
  s = trim_chars(s, [](std::uint32_t c) { return c == '"' || c == '\'' || c == 0xFEFF; });
  // Blanks inside the quotes, as in `" /a "`, show only once the quotes are gone.
  s = trim_space(s);
  return std::string(s);
}

}  // namespace tandrel
