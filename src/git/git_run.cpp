#include "git/git_run.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <chrono>
#include <cstdlib>
#include <future>
#include <optional>
#include <set>

#include "lib/fill.h"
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

// How long one git run may take. A view of a very large repository (the status of 50,000 changed
// files, the diff statistics of a 167 MB file) answers within a few seconds here; a run still
// going after this is waiting on something that will not come (a FIFO planted in .git, a network
// file system that stopped answering), and its process group is ended.
constexpr std::chrono::milliseconds kGitTimeLimit = std::chrono::seconds(60);
// Tests that plant such a FIFO set a shorter limit in this variable (milliseconds).
constexpr const char* kGitTimeLimitVariable = "TANDREL_GIT_TIME_LIMIT_MS";

std::chrono::milliseconds git_time_limit() {
  if (const char* text = std::getenv(kGitTimeLimitVariable)) {
    char* end = nullptr;
    const long long ms = std::strtoll(text, &end, 10);
    if (end != text && *end == '\0' && ms > 0) return std::chrono::milliseconds(ms);
  }
  return kGitTimeLimit;
}

// Output kept of a run that is not a view's text (config entries, the index's gitlinks, the
// branch name): far above what any of them prints, so only a run gone wrong reaches it.
constexpr std::size_t kGitPlumbingCap = 16 * 1024 * 1024;

// Runs git with the safe settings; the process's answer, or the failure to start or to finish.
Result<process::ProcessOutput> run_git_process(const std::filesystem::path& folder,
                                               const std::vector<std::string>& args, const ConfigOverrides& overrides,
                                               std::size_t output_cap,
                                               const std::vector<std::pair<std::string, std::string>>& extra_env = {}) {
  std::vector<std::string> argv = kSafeConfig;
  argv.insert(argv.end(), args.begin(), args.end());
  process::RunOptions options;
  options.cwd = folder;
  options.time_limit = git_time_limit();
  options.output_cap = output_cap;
  options.error_cap = process::kErrorTextCap;
  options.set_env = {{"GIT_OPTIONAL_LOCKS", "0"}, {"GIT_TERMINAL_PROMPT", "0"}};
  options.set_env.insert(options.set_env.end(), extra_env.begin(), extra_env.end());
  // Passed through the environment rather than -c, because driver names may hold "=".
  options.set_env.emplace_back("GIT_CONFIG_COUNT", std::to_string(overrides.size()));
  for (std::size_t i = 0; i < overrides.size(); ++i) {
    options.set_env.emplace_back("GIT_CONFIG_KEY_" + std::to_string(i), overrides[i].first);
    options.set_env.emplace_back("GIT_CONFIG_VALUE_" + std::to_string(i), overrides[i].second);
  }
  return process::run_process("git", argv, options);
}

// A run's output when git succeeded or was stopped at the cap; git's standard error otherwise.
Result<CappedText> capped_output(Result<process::ProcessOutput> ran) {
  if (!ran) return fail(std::move(ran.error()));
  if (ran->out_cut) return CappedText{std::move(ran->out), true};
  if (!ran->success()) {
    if (!ran->err.empty()) return fail(to_valid_utf8(ran->err));
    if (ran->signal) return fail(fill("git was ended by signal {}", std::to_string(*ran->signal)));
    return fail(fill("git exited with status {}", std::to_string(ran->exit_code.value_or(-1))));
  }
  return CappedText{std::move(ran->out), false};
}

// git's standard output as bytes, undecoded: names read from it must match the repository's own
// byte for byte. Failures as run_git gives them; output past the plumbing cap is a failure.
Result<std::string> run_git_bytes(const std::filesystem::path& folder, const std::vector<std::string>& args,
                                  const ConfigOverrides& overrides) {
  auto ran = capped_output(run_git_process(folder, args, overrides, kGitPlumbingCap));
  if (!ran) return fail(std::move(ran.error()));
  if (ran->cut) return fail(fill("git printed more than {} MiB", std::to_string(kGitPlumbingCap >> 20)));
  return std::move(ran->text);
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
// A git that ran and said no (none configured, not a repository) gives none; one that could not
// start or did not finish fails.
Result<std::vector<ConfigEntry>> filter_entries(const std::filesystem::path& folder) {
  auto ran = run_git_process(folder, {"config", "--show-scope", "--includes", "--null", "--get-regexp", "^filter\\."},
                             {}, kGitPlumbingCap);
  std::vector<ConfigEntry> entries;
  if (!ran) return fail(std::move(ran.error()));
  if (!ran->success() || ran->out_cut) return entries;
  std::string_view rest = ran->out;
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
Result<std::vector<std::string>> gitlink_paths(const std::filesystem::path& folder) {
  auto ran = run_git_process(folder, {"ls-files", "--stage", "-z"}, {}, kGitPlumbingCap);
  std::vector<std::string> paths;
  if (!ran) return fail(std::move(ran.error()));
  if (!ran->success() || ran->out_cut) return paths;
  std::string_view rest = ran->out;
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

// Adds the drivers whose keys the repository's own config sets (not the user's or the system's),
// and those keys to `named`.
void add_project_drivers(const std::vector<ConfigEntry>& entries, std::vector<std::string>& drivers,
                         std::set<std::string>& named) {
  for (const auto& entry : entries) {
    if (!names_program(entry.scope)) continue;
    named.insert(entry.key);
    const std::string_view key = entry.key;
    const auto last_dot = key.rfind('.');
    if (last_dot == std::string_view::npos || last_dot <= 7) continue;
    std::string driver(key.substr(7, last_dot - 7));
    if (std::find(drivers.begin(), drivers.end(), driver) == drivers.end()) drivers.push_back(std::move(driver));
  }
}

// The same for the submodules among `links` (gitlinks of `folder`) and theirs, down to the
// depth limit.
Status add_submodule_drivers(const std::filesystem::path& folder, const std::vector<std::string>& links, int depth,
                             std::vector<std::string>& drivers, std::set<std::string>& named) {
  if (depth >= kSubmoduleDepthLimit) return {};
  for (const auto& link : links) {
    const auto sub = folder / link;
    std::error_code ec;
    // A submodule that is not checked out has no repository of its own to look into.
    if (!std::filesystem::exists(std::filesystem::symlink_status(sub / ".git", ec))) continue;
    auto entries = filter_entries(sub);
    if (!entries) return fail(std::move(entries.error()));
    add_project_drivers(*entries, drivers, named);
    auto inner = gitlink_paths(sub);
    if (!inner) return fail(std::move(inner.error()));
    if (auto added = add_submodule_drivers(sub, *inner, depth + 1, drivers, named); !added) return added;
  }
  return {};
}

}  // namespace

Result<ConfigOverrides> filter_overrides(const std::filesystem::path& folder) {
  auto links_run = std::async(std::launch::async, [&] { return gitlink_paths(folder); });
  auto entries_run = filter_entries(folder);
  auto links = links_run.get();
  if (!entries_run) return fail(std::move(entries_run.error()));
  if (!links) return fail(std::move(links.error()));
  const auto& entries = *entries_run;
  std::vector<std::string> drivers;
  std::set<std::string> named;
  add_project_drivers(entries, drivers, named);
  if (auto added = add_submodule_drivers(folder, *links, 0, drivers, named); !added) {
    return fail(std::move(added.error()));
  }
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
      // A command nobody names stays unnamed: an empty process command, unlike none, would also
      // switch the user's clean and smudge commands off.
      const auto user = user_value(key);
      if (user || named.contains(key)) overrides.emplace_back(key, user.value_or(""));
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

Result<CappedText> status_run(const std::filesystem::path& folder, const ConfigOverrides& overrides) {
  return capped_output(run_git_process(folder, {"status", "--short"}, overrides, kGitViewCap));
}

Result<CappedText> status_paths_run(const std::filesystem::path& folder, const ConfigOverrides& overrides) {
  return capped_output(run_git_process(folder, {"status", "--short", "-z"}, overrides, kGitViewCap));
}

Result<CappedText> diff_stat_run(const std::filesystem::path& folder, const ConfigOverrides& overrides) {
  return capped_output(run_git_process(folder, diff_args({"--stat"}), overrides, kGitViewCap));
}

Result<CappedText> diff_run(const std::filesystem::path& folder, const ConfigOverrides& overrides) {
  return capped_output(run_git_process(folder, diff_args({"--", "."}), overrides, kGitViewCap));
}

std::string view_text(CappedText&& run, std::string_view what) {
  if (run.cut) return fill("{} too large to show (more than {} MiB)", what, std::to_string(kGitViewCap >> 20));
  return to_valid_utf8(run.text);
}

std::string relative_to_prefix(std::string_view path, std::string_view prefix) {
  // Drops the leading folders both share, then climbs out of the rest of the prefix.
  std::size_t shared = 0;
  while (true) {
    const auto slash = prefix.find('/', shared);
    if (slash == std::string_view::npos) break;
    if (path.size() <= slash || path.substr(shared, slash + 1 - shared) != prefix.substr(shared, slash + 1 - shared)) break;
    shared = slash + 1;
  }
  std::string relative;
  for (std::size_t at = shared; at < prefix.size(); ++at) {
    if (prefix[at] == '/') relative += "../";
  }
  relative.append(path.substr(shared));
  return relative;
}

Result<std::vector<std::string>> changed_files_run(const std::filesystem::path& folder,
                                                   const ConfigOverrides& overrides) {
  auto prefix_run = std::async(std::launch::async, [&] { return run_git_bytes(folder, {"rev-parse", "--show-prefix"}, overrides); });
  auto listed = status_paths_run(folder, overrides);
  auto prefix = prefix_run.get();
  if (!listed) return fail(std::move(listed.error()));
  if (!prefix) return fail(std::move(prefix.error()));
  if (!prefix->empty() && prefix->back() == '\n') prefix->pop_back();
  auto files = changed_files_from_status_z(listed->text, listed->cut);
  if (!prefix->empty()) {
    for (auto& file : files) file = relative_to_prefix(file, *prefix);
  }
  return files;
}

std::vector<std::string> changed_files_from_status_z(std::string_view output, bool cut) {
  std::vector<std::string> files;
  std::string_view rest = output;
  bool skip_next = false;
  while (!rest.empty()) {
    const auto end = rest.find('\0');
    // An entry the cap cut short names no file.
    if (end == std::string_view::npos && cut) break;
    const std::string_view entry = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (skip_next) {
      skip_next = false;
      continue;
    }
    if (entry.size() < 4) continue;
    // A rename or copy is followed by the path it came from, which no longer names the file.
    skip_next = entry[0] == 'R' || entry[0] == 'C' || entry[1] == 'R' || entry[1] == 'C';
    files.push_back(to_valid_utf8(entry.substr(3)));
  }
  return files;
}

namespace {

// git's own words for a folder outside any repository, read in the C locale so that a
// translated git is recognised too.
bool outside_any_repository(const std::filesystem::path& folder) {
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) return true;  // a missing folder, or a file
  if (!process::find_program("git")) return true;               // no git to ask
  auto ran = run_git_process(folder, {"rev-parse", "--git-dir"}, {}, kGitPlumbingCap,
                             {{"LC_ALL", "C"}, {"LANGUAGE", "C"}});
  return ran && !ran->success() && ran->err.find("not a git repository") != std::string::npos;
}

}  // namespace

Result<GitStatus> read_git_status(const std::filesystem::path& folder) {
  GitStatus status;
  auto filters = filter_overrides(folder);
  if (!filters) {
    // These runs fail only when git cannot start or does not finish.
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec) || !process::find_program("git")) {
      return GitStatus{"unknown", {}, "", "", ""};
    }
    return fail(std::move(filters.error()));
  }
  const ConfigOverrides& overrides = *filters;
  // The runs only read the repository, so they run side by side. (One `git diff
  // --patch-with-stat` would stand for two of them, but computes both in one process, which
  // measures slower than the two in parallel.)
  auto branch = std::async(std::launch::async, [&] { return branch_run(folder, overrides); });
  auto short_status = std::async(std::launch::async, [&] { return status_run(folder, overrides); });
  auto paths = std::async(std::launch::async, [&] { return changed_files_run(folder, overrides); });
  auto stat = std::async(std::launch::async, [&] { return diff_stat_run(folder, overrides); });
  auto diff = diff_run(folder, overrides);
  auto name = branch.get();
  auto text = short_status.get();
  auto listed = paths.get();
  auto stat_text = stat.get();
  // A failed status is where git says why it cannot look (a folder outside any repository, a
  // corrupt index, a repository of another owner); only the first is an answer.
  if (!text) {
    // A run that was stopped at its limit says nothing of where it ran; asking again would wait
    // as long once more.
    const bool stopped = text.error() == process::time_limit_text("git", git_time_limit());
    if (!stopped && outside_any_repository(folder)) return GitStatus{"unknown", {}, "", "", ""};
    return fail(std::move(text.error()));
  }
  if (!listed) return fail(std::move(listed.error()));
  for (auto* run : {&stat_text, &diff}) {
    if (!*run) return fail(std::move(run->error()));
  }
  if (!name) return fail(std::move(name.error()));
  status.branch = std::string(trim(*name));
  status.changed_files = std::move(*listed);
  status.status_text = view_text(std::move(*text), "status");
  status.diff_stat = view_text(std::move(*stat_text), "diff statistics");
  status.diff = view_text(std::move(*diff), "diff");
  return status;
}

}  // namespace tandrel::git
