/*
 * Refuses path text holding a NUL byte anywhere before any system call sees it.
 */
#include "lib/path_text.h"

namespace tandrel {

Status check_path_text(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return fail(kPathHoldsNul);
  // An empty Status means the text passed.
  return {};
}

}  // namespace tandrel
