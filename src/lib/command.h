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
  Dispatch,  // answered inside the dispatch, on the thread that delivered the request
  Task,      // started on the worker pool; the dispatch returns at once
};

struct CommandSpec {
  std::string_view name;
  std::span<const ArgSpec> args;
  RunMode run;
  CommandHandler handler;
};

}  // namespace tandrel
