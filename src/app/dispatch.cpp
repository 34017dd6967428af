// Routing one request: exact name match, arguments taken by kind in the row's order with the
// framework's messages, then the handler inline or as a task.
#include <asio/co_spawn.hpp>
#include <atomic>
#include <exception>
#include <limits>
#include <memory>

#include "app/command_table.h"
#include "lib/fill.h"
#include "lib/json_text.h"
#include "lib/path_text.h"
#include "lib/runtime.h"

namespace tandrel {

namespace {

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
  return fill("invalid args `{}` for command `{}`: {}", key, command, reason);
}

// Checks an unsigned integer against [0, max]; the reason text when it does not fit.
Result<Json> read_unsigned(const Json& v, std::uint64_t max, std::string_view expected) {
  if (v.is_number_unsigned()) {
    if (v.get<std::uint64_t>() <= max) return v;
    return fail(fill("invalid value: {}, expected {}", describe_json_value(v), expected));
  }
  if (v.is_number_integer()) {  // signed storage: a negative number, or one built in code
    const auto n = v.get<std::int64_t>();
    if (n >= 0 && static_cast<std::uint64_t>(n) <= max) return Json(static_cast<std::uint64_t>(n));
    return fail(fill("invalid value: {}, expected {}", describe_json_value(v), expected));
  }
  return fail(fill("invalid type: {}, expected {}", describe_json_value(v), expected));
}

}  // namespace

Result<Json> take_arguments(const CommandSpec& spec, Json args, bool bytes_payload) {
  Json taken = Json::object();
  for (const auto& arg : spec.args) {
    switch (arg.kind) {
      case ArgKind::InjectDb:
      case ArgKind::InjectManager:
      case ArgKind::InjectApp:
        continue;
      case ArgKind::Text:
      case ArgKind::Path:
      case ArgKind::OptionalText:
      case ArgKind::U16:
      case ArgKind::OptionalU16:
      case ArgKind::U64:
      case ArgKind::OptionalU64:
      case ArgKind::JsonValue:
      case ArgKind::StoredJson:
        break;
    }
    if (bytes_payload) {
      return fail(invalid_args(arg.key, spec.name,
                               fill("command {} expected a value for key {} but the IPC call used a bytes payload",
                                    spec.name, arg.key)));
    }
    Json* value = nullptr;
    if (args.is_object()) {
      auto it = args.find(std::string(arg.key));
      if (it != args.end()) value = &*it;
    }
    const bool optional = arg.kind == ArgKind::OptionalText || arg.kind == ArgKind::OptionalU16 ||
                          arg.kind == ArgKind::OptionalU64;
    if (value == nullptr) {
      if (optional) continue;
      return fail(invalid_args(arg.key, spec.name, fill("command {} missing required key {}", spec.name, arg.key)));
    }
    if (optional && value->is_null()) continue;

    Result<Json> checked = Json();
    switch (arg.kind) {
      case ArgKind::Text:
      case ArgKind::OptionalText:
        if (!value->is_string()) checked = fail(fill("invalid type: {}, expected a string", describe_json_value(*value)));
        break;
      case ArgKind::Path:
        if (!value->is_string()) {
          checked = fail(fill("invalid type: {}, expected a string", describe_json_value(*value)));
        } else if (auto usable = check_path_text(value->get_ref<const std::string&>()); !usable) {
          checked = fail(std::move(usable.error()));
        }
        break;
      case ArgKind::U16:
      case ArgKind::OptionalU16:
        checked = read_unsigned(*value, std::numeric_limits<std::uint16_t>::max(), "u16");
        break;
      case ArgKind::U64:
      case ArgKind::OptionalU64:
        checked = read_unsigned(*value, std::numeric_limits<std::uint64_t>::max(), "u64");
        break;
      case ArgKind::JsonValue:
        break;
      case ArgKind::StoredJson:
        // A value that came in as a value (a caller in the process, or text the request reader
        // left to the usual reading) is written in stored form here, once.
        if (!is_stored_json_argument(*value)) checked = stored_json_argument(to_json_text(*value));
        break;
      case ArgKind::InjectDb:
      case ArgKind::InjectManager:
      case ArgKind::InjectApp:
        break;
    }
    if (!checked) return fail(invalid_args(arg.key, spec.name, checked.error()));
    // Text and JSON values pass as they came; numbers as read. Either way nothing is copied.
    const bool as_read = arg.kind == ArgKind::U16 || arg.kind == ArgKind::OptionalU16 ||
                         arg.kind == ArgKind::OptionalU64 ||
                         (arg.kind == ArgKind::StoredJson && !is_stored_json_argument(*value));
    taken[std::string(arg.key)] = as_read ? std::move(*checked) : std::move(*value);
  }
  return taken;
}

namespace {
CommandResult run_handler(const CommandSpec& spec, const CommandContext& ctx, const Json& args) {
  try {
    return spec.handler(ctx, args);
  } catch (const std::exception&) {
    // Handlers answer with values; an escaped exception is a fault, reported as the task's failure.
    return fail(kBackgroundTaskFailed);
  } catch (...) {
    return fail(kBackgroundTaskFailed);
  }
}

void run_deferred(const CommandSpec& spec, const CommandContext& ctx, const Json& args, ReplyFn reply) {
  // A handler that fails after handing its reply on must not answer twice: the first answer
  // stands.
  auto answered = std::make_shared<std::atomic<bool>>(false);
  ReplyFn once = [answered, reply = std::move(reply)](CommandResult result) {
    if (!answered->exchange(true)) reply(std::move(result));
  };
  try {
    spec.deferred(ctx, args, once);
  } catch (...) {
    once(fail(kBackgroundTaskFailed));
  }
}
}  // namespace

void dispatch(const CommandContext& ctx, std::string_view name, Json args, bool bytes_payload, ReplyFn reply) {
  const CommandSpec* spec = find_command(name);
  if (spec == nullptr) {
    reply(fail(fill("Command {} not found", name)));
    return;
  }
  dispatch_spec(ctx, *spec, std::move(args), bytes_payload, std::move(reply));
}

void dispatch_spec(const CommandContext& ctx, const CommandSpec& spec, Json args, bool bytes_payload,
                   ReplyFn reply) {
  auto taken = take_arguments(spec, std::move(args), bytes_payload);
  if (!taken) {
    reply(fail(std::move(taken.error())));
    return;
  }
  // The row outlives the task: table rows are static, and callers with rows of their own keep
  // them alive until the reply.
  switch (spec.run) {
    case RunMode::Dispatch: {
      // Callers rely on the order of one question asked again (the same command with the same
      // arguments: a refresh answered after an older one), never on the order between different
      // questions; so a git view of a huge repository holds up only its own repeats.
      std::string key = fill("{}\n{}", spec.name, taken->dump());
      ctx.runtime.spawn_ordered(std::move(key), [&spec, ctx, taken = std::move(*taken), reply = std::move(reply)]() {
        reply(run_handler(spec, ctx, taken));
      });
      return;
    }
    case RunMode::Task:
      ctx.runtime.spawn([&spec, ctx, taken = std::move(*taken), reply = std::move(reply)]() {
        reply(run_handler(spec, ctx, taken));
      });
      return;
    case RunMode::Awaited:
      asio::co_spawn(ctx.runtime.executor(), spec.awaited(ctx, std::move(*taken)),
                     [reply = std::move(reply)](std::exception_ptr escaped, CommandResult result) {
                       // As for tasks: an exception that escapes the handler is a fault, reported
                       // as the task's failure.
                       if (escaped) reply(fail(kBackgroundTaskFailed));
                       else reply(std::move(result));
                     });
      return;
    case RunMode::Deferred:
      ctx.runtime.spawn([&spec, ctx, taken = std::move(*taken), reply = std::move(reply)]() mutable {
        run_deferred(spec, ctx, taken, std::move(reply));
      });
      return;
  }
}

}  // namespace tandrel
