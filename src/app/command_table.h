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

// True when `command`'s row takes its argument `key` as stored JSON text, so a request reader
// can write that argument in stored form as it reads it.
bool takes_stored_json(std::string_view command, std::string_view key);

// Takes the row's arguments from the request in the row's order. The first failing argument
// gives the framework's "invalid args" message. `bytes_payload` marks a request whose
// arguments arrived as raw bytes rather than a JSON object. Values are moved out of `args`, so
// a large argument is never copied on its way to the handler.
Result<Json> take_arguments(const CommandSpec& spec, Json args, bool bytes_payload);

// Routes one request and returns at once: the handler never runs on the calling thread (the
// desktop's main thread, the host's request loop). A dispatch-run command is answered on the
// runtime's serial strand, so those commands still answer one at a time in the order they
// were requested; a task-run command answers from the worker pool whenever it finishes.
// Unknown names and argument errors answer "Command {} not found" and the framework's
// messages before this returns.
void dispatch(const CommandContext& ctx, std::string_view name, Json args, bool bytes_payload, ReplyFn reply);

// Runs one matched row: arguments, then the handler on the serial strand or as a task.
void dispatch_spec(const CommandContext& ctx, const CommandSpec& spec, Json args, bool bytes_payload,
                   ReplyFn reply);

}  // namespace tandrel
