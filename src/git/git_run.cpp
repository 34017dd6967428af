#include "git/git_run.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <future>
#include <optional>

#include "lib/process.h"
#include "lib/utf8.h"

namespace tandrel::git {

namespace {

// Config given on the command line outranks the repository's own, so a cloned repository cannot
// name a program for git to start while we only look at it.
const std::vector<std::string> kSafeConfig = {
    "-c", "core.fsmonitor=false", "-c", "core.hooksPath=/dev/null",
};

// Diff drivers named in .gitattributes and config run outside programs unless refused.
const std::vector<std::string> kSafeDiff = {"--no-ext-diff", "--no-textconv"};

std::vector<std::string> diff_args(std::initializer_list<std::string> rest) {
  std::vector<std::string> args = {"diff"};
  args.insert(args.end(), kSafeDiff.begin(), kSafeDiff.end());
  args.insert(args.end(), rest.begin(), rest.end());
  return args;
}

// git's standard output as bytes, undecoded: names read from it must match the repository's own
// byte for byte. Failures as run_git gives them.
Result<std::string> run_git_bytes(const std::filesystem::path& folder, const std::vector<std::string>& args,
                                  const ConfigOverrides& overrides) {
  std::vector<std::string> argv = kSafeConfig;
  argv.insert(argv.end(), args.begin(), args.end());
  process::RunOptions options;
  options.cwd = folder;
  options.set_env = {{"GIT_OPTIONAL_LOCKS", "0"}, {"GIT_TERMINAL_PROMPT", "0"}};
  // Passed through the environment rather than -c, because driver names may hold "=".
  options.set_env.emplace_back("GIT_CONFIG_COUNT", std::to_string(overrides.size()));
  for (std::size_t i = 0; i < overrides.size(); ++i) {
    options.set_env.emplace_back("GIT_CONFIG_KEY_" + std::to_string(i), overrides[i].first);
    options.set_env.emplace_back("GIT_CONFIG_VALUE_" + std::to_string(i), overrides[i].second);
  }
  auto ran = process::run_process("git", argv, options);
  if (!ran) return fail(std::move(ran.error()));
  if (!ran->success()) return fail(to_valid_utf8(ran->err));
  return std::move(ran->out);
}

bool is_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point of the valid UTF-8 character starting at `at`, and its length.
std::pair<std::uint32_t, std::size_t> decode(std::string_view s, std::size_t at) {
  const auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + i])); };
  const std::uint32_t b0 = b(0);
  if (b0 < 0x80) return {b0, 1};
  if (b0 < 0xE0 && at + 1 < s.size()) return {((b0 & 0x1F) << 6) | (b(1) & 0x3F), 2};
  if (b0 < 0xF0 && at + 2 < s.size()) return {((b0 & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F), 3};
  if (at + 3 < s.size()) return {((b0 & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F), 4};
  return {0xFFFD, 1};
}

// Trims Unicode white space at both ends of valid UTF-8 text.
std::string_view trim(std::string_view s) {
  while (!s.empty()) {
    auto [c, len] = decode(s, 0);
    if (!is_space(c)) break;
    s.remove_prefix(len);
  }
  while (!s.empty()) {
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    auto [c, len] = decode(s, start);
    (void)len;
    if (!is_space(c)) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

}  // namespace

OrderedJson to_json(const GitStatus& status) {
  OrderedJson j = OrderedJson::object();
  j["branch"] = status.branch;
  j["changedFiles"] = status.changed_files;
  j["statusText"] = status.status_text;
  j["diffStat"] = status.diff_stat;
  j["diff"] = status.diff;
  return j;
}

namespace {

// Submodules nest; past this depth a repository is not one anybody works in, and the lookup
// must end whatever a project builds.
constexpr int kSubmoduleDepthLimit = 8;

// The git file mode of a gitlink (a submodule or an embedded repository) in the index.
constexpr std::string_view kGitlinkMode = "160000 ";

// The commands of one filter driver; each names a program git starts.
constexpr std::array<const char*, 3> kFilterCommands{"clean", "smudge", "process"};

struct ConfigEntry {
  std::string scope;  // "system", "global", "local", "worktree", "command"
  std::string key;
  std::string value;
};

// Every filter.* entry git sees in `folder` with the scope it came from (an included file
// counts as the scope of the file that includes it). Reading config starts nothing.
std::vector<ConfigEntry> filter_entries(const std::filesystem::path& folder) {
  auto ran = run_git_bytes(folder, {"config", "--show-scope", "--includes", "--null", "--get-regexp", "^filter\\."}, {});
  std::vector<ConfigEntry> entries;
  if (!ran) return entries;  // none configured, not a repository, or git cannot run at all
  std::string_view rest = *ran;
  while (!rest.empty()) {
    const auto scope_end = rest.find('\0');
    if (scope_end == std::string_view::npos) break;
    const auto scope = rest.substr(0, scope_end);
    rest.remove_prefix(scope_end + 1);
    const auto entry_end = rest.find('\0');
    const auto entry = rest.substr(0, entry_end);
    rest = entry_end == std::string_view::npos ? std::string_view() : rest.substr(entry_end + 1);
    const auto nl = entry.find('\n');
    ConfigEntry parsed{std::string(scope), std::string(entry.substr(0, nl)), ""};
    if (nl != std::string_view::npos) parsed.value = std::string(entry.substr(nl + 1));
    entries.push_back(std::move(parsed));
  }
  return entries;
}

// The paths of the gitlinks in `folder`'s index: git status and diff look inside each of them
// with that repository's own config.
std::vector<std::string> gitlink_paths(const std::filesystem::path& folder) {
  auto ran = run_git_bytes(folder, {"ls-files", "--stage", "-z"}, {});
  std::vector<std::string> paths;
  if (!ran) return paths;
  std::string_view rest = *ran;
  while (!rest.empty()) {
    const auto end = rest.find('\0');
    const auto line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    const auto tab = line.find('\t');
    if (line.starts_with(kGitlinkMode) && tab != std::string_view::npos) paths.emplace_back(line.substr(tab + 1));
  }
  return paths;
}

bool names_program(std::string_view scope) { return scope == "local" || scope == "worktree"; }

// Adds the drivers whose keys the repository's own config sets (not the user's or the system's).
void add_project_drivers(const std::vector<ConfigEntry>& entries, std::vector<std::string>& drivers) {
  for (const auto& entry : entries) {
    if (!names_program(entry.scope)) continue;
    const std::string_view key = entry.key;
    const auto last_dot = key.rfind('.');
    if (last_dot == std::string_view::npos || last_dot <= 7) continue;
    std::string driver(key.substr(7, last_dot - 7));
    if (std::find(drivers.begin(), drivers.end(), driver) == drivers.end()) drivers.push_back(std::move(driver));
  }
}

// The same for the submodules among `links` (gitlinks of `folder`) and theirs, down to the
// depth limit.
void add_submodule_drivers(const std::filesystem::path& folder, const std::vector<std::string>& links, int depth,
                           std::vector<std::string>& drivers) {
  if (depth >= kSubmoduleDepthLimit) return;
  for (const auto& link : links) {
    const auto sub = folder / link;
    std::error_code ec;
    // A submodule that is not checked out has no repository of its own to look into.
    if (!std::filesystem::exists(std::filesystem::symlink_status(sub / ".git", ec))) continue;
    add_project_drivers(filter_entries(sub), drivers);
    add_submodule_drivers(sub, gitlink_paths(sub), depth + 1, drivers);
  }
}

}  // namespace

ConfigOverrides filter_overrides(const std::filesystem::path& folder) {
  auto links = std::async(std::launch::async, [&] { return gitlink_paths(folder); });
  const auto entries = filter_entries(folder);
  std::vector<std::string> drivers;
  add_project_drivers(entries, drivers);
  add_submodule_drivers(folder, links.get(), 0, drivers);
  ConfigOverrides overrides;
  // The user's own settings of a driver the project also names (git-lfs set up globally, say)
  // stay in force; only what the project adds or replaces is switched off.
  const auto user_value = [&](const std::string& key) -> std::optional<std::string> {
    std::optional<std::string> value;
    for (const auto& entry : entries) {
      if ((entry.scope == "system" || entry.scope == "global") && entry.key == key) value = entry.value;
    }
    return value;
  };
  for (const auto& driver : drivers) {
    for (const char* command : kFilterCommands) {
      const std::string key = "filter." + driver + "." + command;
      overrides.emplace_back(key, user_value(key).value_or(""));
    }
    // A required filter that does not run would fail the whole command instead.
    const std::string required = "filter." + driver + ".required";
    overrides.emplace_back(required, user_value(required).value_or("false"));
  }
  return overrides;
}

Result<std::string> run_git(const std::filesystem::path& folder, const std::vector<std::string>& args,
                            const ConfigOverrides& overrides) {
  auto ran = run_git_bytes(folder, args, overrides);
  if (!ran) return fail(std::move(ran.error()));
  return to_valid_utf8(*ran);
}

Result<std::string> branch_run(const std::filesystem::path& folder, const ConfigOverrides& overrides) {
  return run_git(folder, {"branch", "--show-current"}, overrides);
}

Result<std::string> status_run(const std::filesystem::path& folder, const ConfigOverrides& overrides) {
  return run_git(folder, {"status", "--short"}, overrides);
}

Result<std::string> diff_stat_run(const std::filesystem::path& folder, const ConfigOverrides& overrides) {
  return run_git(folder, diff_args({"--stat"}), overrides);
}

Result<std::string> diff_run(const std::filesystem::path& folder, const ConfigOverrides& overrides) {
  return run_git(folder, diff_args({"--", "."}), overrides);
}

std::vector<std::string> changed_files_from_status(std::string_view status_output) {
  std::vector<std::string> files;
  std::string_view rest = status_output;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() < 3) continue;
    // A cut inside a multi-byte character would not be text.
    if (line.size() > 3 && (static_cast<unsigned char>(line[3]) & 0xC0) == 0x80) continue;
    files.emplace_back(trim(line.substr(3)));
  }
  return files;
}

GitStatus read_git_status(const std::filesystem::path& folder) {
  GitStatus status;
  const ConfigOverrides overrides = filter_overrides(folder);
  // The four runs only read the repository, so they run side by side. (One `git diff
  // --patch-with-stat` would stand for two of them, but computes both in one process, which
  // measures slower than the two in parallel.)
  auto branch = std::async(std::launch::async, [&] { return branch_run(folder, overrides); });
  auto short_status = std::async(std::launch::async, [&] { return status_run(folder, overrides); });
  auto stat = std::async(std::launch::async, [&] { return diff_stat_run(folder, overrides); });
  auto diff = diff_run(folder, overrides);
  if (auto name = branch.get()) {
    status.branch = std::string(trim(*name));
  } else {
    status.branch = "unknown";
  }
  if (auto text = short_status.get()) {
    status.changed_files = changed_files_from_status(*text);
    status.status_text = std::move(*text);
  }
  if (auto text = stat.get()) status.diff_stat = std::move(*text);
  if (diff) status.diff = std::move(*diff);
  return status;
}

}  // namespace tandrel::git
