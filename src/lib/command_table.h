// The fixed table of commands the front end may invoke, and the dispatcher that routes a
// request to its handler.
#pragma once

#include <functional>
#include <span>
#include <string_view>

#include "lib/command.h"

namespace tandrel {

std::span<const CommandSpec> command_table();

// Looks a name up exactly (byte for byte, case-sensitive); nullptr when absent.
const CommandSpec* find_command(std::string_view name);

// Takes the row's arguments from the request in the row's order. The first failing argument
// gives the framework's "invalid args" message. `bytes_payload` marks a request whose
// arguments arrived as raw bytes rather than a JSON object.
Result<Json> take_arguments(const CommandSpec& spec, const Json& args, bool bytes_payload);

// Routes one request. A dispatch-run command answers before this returns; a task-run command
// is started on the runtime and answers from there. Unknown names answer
// "Command {} not found".
void dispatch(const CommandContext& ctx, std::string_view name, const Json& args,
              bool bytes_payload, ReplyFn reply);

// Runs one matched row: arguments, then the handler inline or as a task.
void dispatch_spec(const CommandContext& ctx, const CommandSpec& spec, const Json& args,
                   bool bytes_payload, ReplyFn reply);

}  // namespace tandrel
