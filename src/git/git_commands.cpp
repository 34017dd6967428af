// The git view commands. They answer inside the dispatch, so each is one or a few short git
// runs with nothing cached between calls.
#include "git/commands.h"
#include "git/git_run.h"

namespace tandrel::git {

namespace {
std::filesystem::path folder_of(const Json& args) { return std::filesystem::path(args.at("path").get<std::string>()); }
}  // namespace

CommandResult git_status(const CommandContext&, const Json& args) { return to_json(read_git_status(folder_of(args))); }

CommandResult git_changed_files(const CommandContext&, const Json& args) {
  const auto folder = folder_of(args);
  auto text = status_run(folder, filter_overrides(folder));
  if (!text) return fail(std::move(text.error()));
  return OrderedJson(changed_files_from_status(*text));
}

CommandResult git_diff(const CommandContext&, const Json& args) {
  const auto folder = folder_of(args);
  auto text = diff_run(folder, filter_overrides(folder));
  if (!text) return fail(std::move(text.error()));
  return OrderedJson(std::move(*text));
}

CommandResult git_diff_stat(const CommandContext&, const Json& args) {
  const auto folder = folder_of(args);
  auto text = diff_stat_run(folder, filter_overrides(folder));
  if (!text) return fail(std::move(text.error()));
  return OrderedJson(std::move(*text));
}

}  // namespace tandrel::git
