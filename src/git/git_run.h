// Running git for the review views, and the little it interprets of git's output.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/json.h"
#include "lib/result.h"

namespace tandrel::git {

// What the review screen shows of a repository (serialised in this order).
struct GitStatus {
  std::string branch;
  std::vector<std::string> changed_files;
  std::string status_text;
  std::string diff_stat;
  std::string diff;
};

OrderedJson to_json(const GitStatus& status);

// Config entries (key, value) that switch off the content filters the repository's own config
// names (`filter.<driver>.clean`, `.smudge`, `.process` in its local and worktree config, the
// files those include, and the same in every checked-out submodule): git runs them while
// comparing the work tree, so they would start programs of the repository's choosing just as an
// fsmonitor would. A driver the user's global or system config also sets keeps the user's
// commands, so filters such as git-lfs go on working.
using ConfigOverrides = std::vector<std::pair<std::string, std::string>>;
// Fails only when git cannot start or does not finish within its time limit.
Result<ConfigOverrides> filter_overrides(const std::filesystem::path& folder);

// What one view's text may hold. Past it git is stopped and the view shows a line saying the text
// is too large: a diff of a 167 MB file is no review anybody reads, and carried whole it cost a
// gigabyte in this process and as much again in the page. Four times this bounds a reply.
inline constexpr std::size_t kGitViewCap = 4 * 1024 * 1024;

// Runs git in `folder` (used exactly as given) with `args`, with the repository's power to start
// programs of its own switched off (fsmonitor, hooks, external diff and textconv drivers, and
// the content filters in `overrides`) and without optional locks or prompts, within the git time
// limit (its process group ended past it). Git's standard output decoded lossily as UTF-8, or
// the failure: the operating system's text when git cannot start, the time limit's text, else
// git's standard error, decoded the same way and not trimmed.
Result<std::string> run_git(const std::filesystem::path& folder, const std::vector<std::string>& args,
                            const ConfigOverrides& overrides);

// A view run's raw output, cut at kGitViewCap when `cut` is set.
struct CappedText {
  std::string text;
  bool cut = false;
};

// The runs of the review views; their failures as run_git's.
Result<std::string> branch_run(const std::filesystem::path& folder, const ConfigOverrides& overrides);
Result<CappedText> status_run(const std::filesystem::path& folder, const ConfigOverrides& overrides);
// The same status NUL-separated and unquoted, for the paths.
Result<CappedText> status_paths_run(const std::filesystem::path& folder, const ConfigOverrides& overrides);
Result<CappedText> diff_stat_run(const std::filesystem::path& folder, const ConfigOverrides& overrides);
Result<CappedText> diff_run(const std::filesystem::path& folder, const ConfigOverrides& overrides);

// A view's text as shown: git's own output decoded lossily as UTF-8, or "<what> too large to
// show (more than 4 MiB)" when it was cut.
std::string view_text(CappedText&& run, std::string_view what);

// The paths of `git status --short -z` output, each as git stored it (relative to the
// repository's top folder, unquoted), in git's order; a rename or copy gives its new path only. `cut`: the output stopped at the cap, so its last entry may be incomplete.
std::vector<std::string> changed_files_from_status_z(std::string_view output, bool cut);

// `path` (relative to the repository's top folder, as git's NUL-separated output gives it) made
// relative to the folder whose path from the top is `prefix` ("sub/dir/", as `git rev-parse
// --show-prefix` prints it): "../" for each folder to climb out of, as git's text shows it.
std::string relative_to_prefix(std::string_view path, std::string_view prefix);

// The changed files of `folder` as paths relative to it, unquoted: each opens as it stands.
Result<std::vector<std::string>> changed_files_run(const std::filesystem::path& folder,
                                                   const ConfigOverrides& overrides);

// Every field from its own run, the runs side by side. Outside any repository (a folder that is
// not in one, a missing folder, no git) the fallback: "unknown" branch, empty text and list.
// Any other failed run (a corrupt index, a repository of another owner, git stopped at its time
// limit, no descriptors left) fails with its message.
Result<GitStatus> read_git_status(const std::filesystem::path& folder);

}  // namespace tandrel::git
