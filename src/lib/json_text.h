// Reading and writing JSON text at the process's edges (the page, the host protocol).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json.h"
#include "lib/result.h"

namespace tandrel {

// How deep arrays and objects may nest in JSON the process reads. Copying, comparing and writing
// out a value recurse once per level, so a value nested tens of thousands deep would overflow
// a thread's stack; a few hundred levels is far beyond any real workspace or request.
inline constexpr std::size_t kMaxJsonDepth = 512;

// "JSON nested deeper than 512 levels"
std::string json_too_deep_text();

// Parses JSON text, refusing it with json_too_deep_text() when it nests deeper than
// kMaxJsonDepth; the depth is checked while parsing, before anything recursive sees the value.
// A "\uXXXX" escape of a lone UTF-16 surrogate (pages can produce them when a string is cut
// between the halves of a pair) becomes U+FFFD instead of failing the parse.
Result<Json> parse_json_text(std::string_view text);

// Parses JSON text as parse_json_text does, but builds nothing below kMaxJsonDepth: each
// container that opens there is left out and a null stands in its place, and `cut` says so.
// Lets a refused request still be answered under its own id.
struct JsonOutline {
  Json value;
  bool cut = false;
};
Result<JsonOutline> parse_json_outline(std::string_view text);

// True when the text holds a "\uXXXX" escape of a lone surrogate (which parse_json_text mends).
bool has_lone_surrogate_escape(std::string_view text);

// Parses stored JSON text exactly (no mending of escapes), with the same depth limit.
Result<Json> parse_stored_json_text(std::string_view text);

// True when `text` is one JSON value, on one line, nested no deeper than kMaxJsonDepth, exactly
// as parse_stored_json_text would read it: it can go into a reply (a JSON line too) as it
// stands. Checked without building the value, which for a stored workspace of tens of
// megabytes costs many times the check.
bool is_one_line_json_text(std::string_view text);

// For readers that treat all unreadable text alike (a service's reply, a file a project ships, a
// stored payload): the value, or a discarded value when the text is not JSON or nests deeper than
// kMaxJsonDepth.
Json parse_json_or_discarded(std::string_view text);

// A reply value whose JSON text is already at hand (stored text that was checked when it was
// written): the reply writers below put the text into the reply as it stands instead of
// parsing it only to write it out again. It must only ever reach those writers.
OrderedJson spliced_json(std::vector<std::uint8_t> text);
bool is_spliced_json(const OrderedJson& value);

// An argument whose stored JSON text is already at hand: the request reader wrote it in stored
// form while reading the request, so a handler that stores it takes the text as it stands.
// Only arguments of the StoredJson kind are ever carried so.
Json stored_json_argument(std::string text);
bool is_stored_json_argument(const Json& value);
// The text of a stored_json_argument value.
std::string_view stored_json_argument_text(const Json& value);

// Appends `text` as a JSON string literal, exactly as the library writes it.
void append_json_string_text(std::string& out, std::string_view text);

// Appends a reply's value as compact JSON text, spliced text as it stands.
void append_reply_value(std::string& out, const OrderedJson& value);

// How a JSON reader describes a value it did not expect: "integer `7`", "string \"x\"",
// "null", "map", "sequence".
std::string describe_json_value(const Json& value);

// Reading typed members of a reply record: a missing or null member is absent; any other type
// than the expected one gives "invalid type: {found}, expected {what}".
Result<std::optional<std::string>> optional_text_member(const Json& object, const char* key);
Result<std::optional<bool>> optional_bool_member(const Json& object, const char* key);

// Compact JSON text; invalid UTF-8 in strings becomes U+FFFD rather than throwing.
std::string to_json_text(const Json& value);
// The same, written into room for `expected_size` bytes made first, so a large text is not
// copied again each time it outgrows its buffer.
std::string to_json_text(const Json& value, std::size_t expected_size);
std::string to_json_text(const OrderedJson& value);

}  // namespace tandrel
