// Errors are values: a result or the message the user sees.
#pragma once

#include <expected>
#include <string>

#include "lib/json.h"

namespace tandrel {

template <typename T>
using Result = std::expected<T, std::string>;

using Status = std::expected<void, std::string>;

// What every command handler answers: a JSON value, or the user's message. Replies keep their
// members in the order the handler wrote them (records have fixed key orders).
using CommandResult = std::expected<OrderedJson, std::string>;

inline std::unexpected<std::string> fail(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}

}  // namespace tandrel
