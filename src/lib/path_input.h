// Clean-up of path text sent by the front end (pasted paths often carry quotes, a byte-order
// mark or blanks around them).
#pragma once

#include <string>
#include <string_view>

namespace tandrel {

// Trims Unicode white space, strips every leading and trailing '"', '\'' and U+FEFF, trims again.
std::string clean_path_input(std::string_view text);

}  // namespace tandrel
