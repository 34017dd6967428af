// Running git for the review views, and the little it interprets of git's output.
#pragma once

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
ConfigOverrides filter_overrides(const std::filesystem::path& folder);

// Runs git in `folder` (used exactly as given) with `args`, with the repository's power to start
// programs of its own switched off (fsmonitor, hooks, external diff and textconv drivers, and
// the content filters in `overrides`) and without optional locks or prompts. Git's standard
// output decoded lossily as UTF-8, or the failure: the operating system's text when git cannot
// start, else git's standard error, decoded the same way and not trimmed.
Result<std::string> run_git(const std::filesystem::path& folder, const std::vector<std::string>& args,
                            const ConfigOverrides& overrides);

// The four runs of the review views.
Result<std::string> branch_run(const std::filesystem::path& folder, const ConfigOverrides& overrides);
Result<std::string> status_run(const std::filesystem::path& folder, const ConfigOverrides& overrides);
Result<std::string> diff_stat_run(const std::filesystem::path& folder, const ConfigOverrides& overrides);
Result<std::string> diff_run(const std::filesystem::path& folder, const ConfigOverrides& overrides);

// The paths of `git status --short` output: each line of at least 3 bytes without its status
// letters and separator, trimmed; git's quoting and rename arrows are kept as written.
std::vector<std::string> changed_files_from_status(std::string_view status_output);

// Every field from its own run, the four run side by side; a failed run leaves its field at the
// fallback ("unknown" branch, empty text and list).
GitStatus read_git_status(const std::filesystem::path& folder);

}  // namespace tandrel::git
