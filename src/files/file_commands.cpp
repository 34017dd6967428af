// The file commands. The listing answers inside the dispatch; the other six do their file work
// on the blocking pool while the command's task waits.
#include "files/commands.h"
#include "files/files.h"
#include "lib/runtime.h"

namespace tandrel::files {

namespace {

// The key must be present and hold a string; nothing here checks either, so any failure comes from
// the Json accessors.
std::filesystem::path path_arg(const Json& args, const char* key) {
  return std::filesystem::path(args.at(key).get<std::string>());
}

// Turns a file operation's Status into the reply: its error text on failure, JSON null on success.
CommandResult null_or_error(const Status& done) {
  if (!done) return fail(done.error());
  return OrderedJson(nullptr);
}

}  // namespace

// Answered directly in the dispatch, without run_blocking, unlike the other commands here.
CommandResult list_files(const CommandContext&, const Json& args) {
  auto files = list_files_under(path_arg(args, "path"));
  if (!files) return fail(std::move(files.error()));
  return OrderedJson(std::move(*files));
}

CommandResult read_file(const CommandContext& ctx, const Json& args) {
  auto path = path_arg(args, "path");
  // The lambda captures `path` by reference, which holds only because run_blocking returns after
  // the work is done and its result is used at once.
  auto text = ctx.runtime.run_blocking([&] { return read_text_file(path); });
  if (!text) return fail(std::move(text.error()));
  return OrderedJson(std::move(*text));
}

CommandResult write_file(const CommandContext& ctx, const Json& args) {
  auto path = path_arg(args, "path");
  // A reference into `args`, not a copy; it stays valid while the blocking write runs because
  // `args` outlives this call.
  const std::string& content = args.at("content").get_ref<const std::string&>();
  return null_or_error(ctx.runtime.run_blocking([&] { return write_text_file(path, content); }));
}

CommandResult create_file(const CommandContext& ctx, const Json& args) {
  auto path = path_arg(args, "path");
  return null_or_error(ctx.runtime.run_blocking([&] { return create_empty_file(path); }));
}

CommandResult create_folder(const CommandContext& ctx, const Json& args) {
  auto path = path_arg(args, "path");
  return null_or_error(ctx.runtime.run_blocking([&] { return create_folder_tree(path); }));
}

// Both paths are read before any work starts, so a missing key fails before the file system is
// touched.
CommandResult rename_path(const CommandContext& ctx, const Json& args) {
  auto from = path_arg(args, "oldPath");
  auto to = path_arg(args, "newPath");
  return null_or_error(ctx.runtime.run_blocking([&] { return rename_without_replacing(from, to); }));
}

CommandResult delete_path(const CommandContext& ctx, const Json& args) {
  auto path = path_arg(args, "path");
  return null_or_error(ctx.runtime.run_blocking([&] { return delete_path_entry(path); }));
}

}  // namespace tandrel::files
