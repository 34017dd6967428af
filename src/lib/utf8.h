// UTF-8 checks and lossy conversion (invalid sequences become U+FFFD, one per maximal invalid
// subpart, as the standard recommends).
#pragma once

#include <string>
#include <string_view>

namespace tandrel {

bool is_valid_utf8(std::string_view bytes);
std::string to_valid_utf8(std::string_view bytes);

// Length of the longest prefix of `bytes` that does not end inside a multi-byte sequence that
// could still be completed by more bytes (at most 3 trailing bytes are held back).
std::size_t complete_utf8_prefix(std::string_view bytes);

}  // namespace tandrel
