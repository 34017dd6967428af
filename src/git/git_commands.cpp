// The git view commands: a few git runs each, bounded in time and in what they read, with
// nothing cached between calls.
#include "git/commands.h"
#include "git/git_run.h"

namespace tandrel::git {

namespace {
std::filesystem::path folder_of(const Json& args) { return std::filesystem::path(args.at("path").get<std::string>()); }

// One view's text through its run, with the filters switched off first.
template <typename Run>
CommandResult view(const Json& args, Run run, std::string_view what) {
  const auto folder = folder_of(args);
  auto overrides = filter_overrides(folder);
  if (!overrides) return fail(std::move(overrides.error()));
  auto text = run(folder, *overrides);
  if (!text) return fail(std::move(text.error()));
  return OrderedJson(view_text(std::move(*text), what));
}
}  // namespace

CommandResult git_status(const CommandContext&, const Json& args) {
  auto status = read_git_status(folder_of(args));
  if (!status) return fail(std::move(status.error()));
  return to_json(*status);
}

CommandResult git_changed_files(const CommandContext&, const Json& args) {
  const auto folder = folder_of(args);
  auto overrides = filter_overrides(folder);
  if (!overrides) return fail(std::move(overrides.error()));
  auto files = changed_files_run(folder, *overrides);
  if (!files) return fail(std::move(files.error()));
  return OrderedJson(std::move(*files));
}

CommandResult git_diff(const CommandContext&, const Json& args) { return view(args, diff_run, "diff"); }

CommandResult git_diff_stat(const CommandContext&, const Json& args) {
  return view(args, diff_stat_run, "diff statistics");
}

}  // namespace tandrel::git
