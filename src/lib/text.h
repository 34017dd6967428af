// Small text operations on UTF-8 that several areas share.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace tandrel {

// Unicode White_Space (the set trimming uses throughout the system).
bool is_unicode_space(std::uint32_t code_point);

// Strips every leading and trailing character for which `strip(code_point)` holds.
std::string_view trim_chars(std::string_view text, const std::function<bool(std::uint32_t)>& strip);

// Trims Unicode white space at both ends.
std::string_view trim_space(std::string_view text);

// Full Unicode lower case of UTF-8 text (invalid bytes become U+FFFD first).
std::string unicode_lower(std::string_view text);

// Number of Unicode scalar values in UTF-8 text (a stray byte counts as one).
std::size_t count_code_points(std::string_view text);

}  // namespace tandrel
