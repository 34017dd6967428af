// The command interface: what a handler receives and answers, and how the table describes
// each command's arguments.
#pragma once

#include <functional>
#include <span>
#include <string_view>

#include "lib/awaitable.h"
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
// The same for a command that waits on the network: a coroutine on the worker pool that gives
// its worker back while it waits. It takes its context and arguments by value, as they must
// live as long as the coroutine.
using AwaitedCommandHandler = asio::awaitable<CommandResult> (*)(CommandContext ctx, Json args);

// Answers a request; called exactly once, from any thread.
using ReplyFn = std::function<void(CommandResult)>;

// A handler that answers through `reply` once its work is done, which may be later and on
// another thread: it returns without holding the worker while what it started waits.
using DeferredHandler = void (*)(const CommandContext& ctx, const Json& args, ReplyFn reply);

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
  // A JSON value the handler stores as text: it reaches the handler as its stored text (a
  // stored_json_argument), written once while the request is read, never built into a value.
  StoredJson,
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
  // These commands may wait on the file system or a program, so they run on the worker pool,
  // off the thread that delivered the request (the desktop's main thread, the host's request
  // loop). Requests of one command with the same arguments are answered in the order they came,
  // one at a time; all others side by side, so one slow request delays only its own repeats.
  Dispatch,
  Task,      // started on the worker pool; answers whenever it finishes
  Awaited,   // a coroutine started on the worker pool, answering when it ends
  Deferred,  // started on the worker pool like a task; the deferred handler answers when done
};

struct CommandSpec {
  std::string_view name;
  std::span<const ArgSpec> args;
  RunMode run;
  CommandHandler handler;
  AwaitedCommandHandler awaited = nullptr;  // the handler of an Awaited row
  DeferredHandler deferred = nullptr;  // the handler of a Deferred row (`handler` is unused)
};

}  // namespace tandrel
