// Reading a request's JSON text (a host protocol line, a page's bridge message) in one fast
// pass. A save of the front end's workspace carries a value of a megabyte or more; building it
// into a value only to write it out again as stored text was most of what such a save cost.
// Here the arguments a command stores as text are written straight into their stored form
// while the text is read, and everything else is built into values as parse_json_text would.
//
// The fast reader takes only what it reads exactly as parse_json_text does. Anything else (text
// that is not JSON, nested deeper than kMaxJsonDepth, escapes of lone surrogates, numbers
// beyond 64 bits) is left to the caller's usual reading, so every answer and message about
// such text stays as it was.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "lib/json.h"

namespace tandrel {

struct ReadRequest {
  // The request object's members other than the arguments object, as values.
  Json envelope = Json::object();
  // The arguments member as the usual reading builds it; members chosen as text come as
  // stored_json_argument values. Absent when the request has no such member.
  std::optional<Json> args;
};

// Says whether one member of the arguments object is taken as its stored text, given the
// envelope already read (the command's name is there).
using TakesStoredText = std::function<bool(const Json& envelope, std::string_view member)>;

// Reads `text` as a JSON object whose member `args_key` holds the arguments. nullopt when the
// fast reader does not take the text; the caller then reads it the usual way.
std::optional<ReadRequest> read_request_text(std::string_view text, std::string_view args_key,
                                             const TakesStoredText& as_text);

// The stored form of JSON text (what stored_json_text writes for the value the text holds),
// written in one pass; nullopt when the fast reader does not take the text.
std::optional<std::string> stored_form_of_json_text(std::string_view text);

}  // namespace tandrel
