// The command interface: what a handler receives and answers, and how the table describes
// each command's arguments.
#pragma once

#include <span>
#include <string_view>

#include "lib/json.h"
#include "lib/result.h"

namespace tandrel {

class Db;
class TerminalManager;
class Platform;
class Runtime;

// The shared state a command may reach: `app` (the platform), `manager`, `db`, and the runtime
// whose blocking pool commands use for blocking work.
struct CommandContext {
  Platform& app;
  TerminalManager& manager;
  Db& db;
  Runtime& runtime;
};

// `args` holds only the arguments the table names, already checked by kind: optional arguments
// that were absent or null are left out, a JSON-value argument may be null.
using CommandHandler = CommandResult (*)(const CommandContext& ctx, const Json& args);

enum class ArgKind {
  Text,
  // Text naming a file or folder: refused when it holds a NUL, before the handler runs.
  Path,
  OptionalText,
  U16,
  OptionalU16,
  U64,
  OptionalU64,
  JsonValue,
  // Injected from the shared state, never read from the request.
  InjectDb,
  InjectManager,
  InjectApp,
};

struct ArgSpec {
  std::string_view key;
  ArgKind kind;
};

enum class RunMode {
  // Answered in request order, one at a time, on the runtime's serial strand: these commands
  // may wait on the file system or a program, so they run off the thread that delivered the
  // request (the desktop's main thread, the host's request loop).
  Dispatch,
  Task,  // started on the worker pool; answers whenever it finishes
};

struct CommandSpec {
  std::string_view name;
  std::span<const ArgSpec> args;
  RunMode run;
  CommandHandler handler;
};

}  // namespace tandrel
