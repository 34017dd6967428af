/*
 * Trims, lower-cases and counts UTF-8 text that may hold invalid bytes. A private decoder reads
 * one character at a time and turns any byte that starts no complete sequence into a one-byte
 * stray. Trimming walks inward from both ends with it, and counting steps through it.
 */
#include "lib/text.h"

#include <glib.h>

#include <utility>

#include "lib/utf8.h"

namespace tandrel {

namespace {

// Decodes the UTF-8 character starting at `at`; its code point and length (1 for a stray byte).
std::pair<std::uint32_t, std::size_t> decode_at(std::string_view s, std::size_t at) {
  const auto b0 = static_cast<unsigned char>(s[at]);
  // True only for an in-bounds byte of the form 10xxxxxx, so a sequence cut off by the end of the
  // text decodes as a stray.
  auto cont = [&](std::size_t i) { return at + i < s.size() && (static_cast<unsigned char>(s[at + i]) & 0xC0) == 0x80; };
  auto bits = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + i]) & 0x3F); };
  if (b0 < 0x80) return {b0, 1};
  if ((b0 & 0xE0) == 0xC0 && cont(1)) return {((b0 & 0x1Fu) << 6) | bits(1), 2};
  if ((b0 & 0xF0) == 0xE0 && cont(1) && cont(2)) return {((b0 & 0x0Fu) << 12) | (bits(1) << 6) | bits(2), 3};
  if ((b0 & 0xF8) == 0xF0 && cont(1) && cont(2) && cont(3)) {
    return {((b0 & 0x07u) << 18) | (bits(1) << 12) | (bits(2) << 6) | bits(3), 4};
  }
  // Strays, such as a lone \xC3 at the end, get a value outside Unicode, so is_unicode_space never
  // matches them and trimming stops there.
  return {0xFFFFFFFF, 1};
}

// The start of the character that ends at `end` (exclusive).
std::size_t start_before(std::string_view s, std::size_t end) {
  // Needs end > 0. Example: for "a\xE2\x80" with end 3 the walk stops at index 1, but the sequence
  // there is cut short, so the last byte (index 2) comes back as a stray.
  std::size_t start = end - 1;
  while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  return start + decode_at(s, start).second == end ? start : end - 1;
}

}  // namespace

bool is_unicode_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_chars(std::string_view s, const std::function<bool(std::uint32_t)>& strip) {
  while (!s.empty()) {
    auto [cp, len] = decode_at(s, 0);
    if (!strip(cp)) break;
    s.remove_prefix(len);
  }
  while (!s.empty()) {
    const std::size_t start = start_before(s, s.size());
    if (!strip(decode_at(s, start).first)) break;
    // Drops the whole character, all of its bytes at once.
    s.remove_suffix(s.size() - start);
  }
  return s;
}

std::string_view trim_space(std::string_view s) { return trim_chars(s, is_unicode_space); }

std::string unicode_lower(std::string_view text) {
  const std::string valid = to_valid_utf8(text);
  // Strdown needs valid UTF-8, which is why the text is repaired first.
  gchar* lower = g_utf8_strdown(valid.data(), static_cast<gssize>(valid.size()));
  std::string out(lower);
  g_free(lower);
  return out;
}

std::size_t count_code_points(std::string_view text) {
  std::size_t count = 0;
  // A stray advances by one byte and still counts once.
  for (std::size_t i = 0; i < text.size(); i += decode_at(text, i).second) ++count;
  return count;
}

}  // namespace tandrel
