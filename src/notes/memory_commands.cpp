// The memory-note and review-report commands: each does its file work on the blocking pool
// while the command's task waits.
#include "notes/commands.h"
#include "notes/memory_notes.h"
#include "lib/runtime.h"

namespace tandrel::notes {

namespace {

// A reference into `args`, so the lambdas read the arguments without copying them.
const std::string& text_arg(const Json& args, const char* key) { return args.at(key).get_ref<const std::string&>(); }

// Passes a failure's error on unchanged; otherwise it converts the value (a list of names or a
// text) into the reply.
template <typename T>
CommandResult reply(Result<T> done) {
  if (!done) return fail(std::move(done.error()));
  return OrderedJson(std::move(*done));
}

}  // namespace

CommandResult list_memory_notes(const CommandContext& ctx, const Json& args) {
  // The reference capture holds because the command waits for the work to finish. The names come
  // back sorted.
  return reply(ctx.runtime.run_blocking(
      [&] { return list_memory_note_names(text_arg(args, "projectPath"), text_arg(args, "query")); }));
}

CommandResult read_memory_note(const CommandContext& ctx, const Json& args) {
  return reply(ctx.runtime.run_blocking(
      [&] { return read_memory_note_text(text_arg(args, "projectPath"), text_arg(args, "title")); }));
}

CommandResult write_memory_note(const CommandContext& ctx, const Json& args) {
  return reply(ctx.runtime.run_blocking([&] {
    // The reply is the note's file name after NFC and the ".md" suffix, not the title as sent.
    return write_memory_note_text(text_arg(args, "projectPath"), text_arg(args, "title"), text_arg(args, "content"));
  }));
}

CommandResult export_review_report(const CommandContext& ctx, const Json& args) {
  return reply(ctx.runtime.run_blocking([&] {
    // Unlike a note, the reply is the report's full path in the missions folder.
    return write_review_report(text_arg(args, "projectPath"), text_arg(args, "title"), text_arg(args, "content"));
  }));
}

}  // namespace tandrel::notes
