// list_skills, list_anthropic_skills and install_anthropic_skill.
#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>

#include "files/project_root.h"
#include "lib/fill.h"
#include "lib/process.h"
#include "lib/runtime.h"
#include "lib/text.h"
#include "lib/unique_fd.h"
#include "lib/utf8.h"
#include "platform/platform.h"
#include "skills/commands.h"
#include "skills/skills.h"

namespace fs = std::filesystem;

namespace tandrel::skills {

namespace {

OrderedJson to_json_list(const auto& items) {
  OrderedJson list = OrderedJson::array();
  for (const auto& item : items) list.push_back(models::to_json(item));
  return list;
}

// Every folder from `root` down to `root/relative` that exists is a real folder, not a link, so
// nothing created or deleted below it can land outside the project.
bool real_folders_below(const fs::path& root, const fs::path& relative) {
  fs::path at = root;
  for (const auto& part : relative) {
    at /= part;
    std::error_code ec;
    const auto status = fs::symlink_status(at, ec);
    if (ec || status.type() == fs::file_type::not_found) return true;
    if (!fs::is_directory(status)) return false;
  }
  return true;
}

// A shallow, sparse clone of the skills repository takes seconds; on a link slow enough to take
// longer than this the user is better served by an error than by a command that never answers.
constexpr std::chrono::milliseconds kCacheGitTimeLimit = std::chrono::minutes(5);

// git for the cache: only the https transport, and no program of the repository's naming (the
// cache's config is one this system wrote, see cache_is_ours; these settings hold whatever it
// says). Credential helpers are cleared too: the public repository needs none.
Status run_git(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"-c", "core.fsmonitor=false",      "-c", "core.hooksPath=/dev/null",
                                "-c", "protocol.allow=never",      "-c", "protocol.https.allow=always",
                                "-c", "credential.helper=",        "-c", "core.sshCommand=",
                                "-c", "core.askPass="};
  argv.insert(argv.end(), args.begin(), args.end());
  process::RunOptions options;
  options.set_env = {{"GIT_TERMINAL_PROMPT", "0"}};
  options.time_limit = kCacheGitTimeLimit;
  options.output_cap = process::kErrorTextCap;
  options.error_cap = process::kErrorTextCap;
  auto ran = process::run_process("git", argv, options);
  if (!ran) return fail(fill("Could not run git: {}", ran.error()));
  if (ran->success()) return {};
  auto err = std::string(trim_space(to_valid_utf8(ran->err)));
  if (!err.empty()) return fail(err);
  return fail(std::string(trim_space(to_valid_utf8(ran->out))));
}

std::string path_arg(const fs::path& path) { return files::path_to_text(path); }

// Marks a cache clone this system made: the identity of its .git folder on this machine, which a
// cache shipped inside the project (its .git/config naming programs to run) cannot know ahead.
constexpr const char* kCacheStampName = "tandrel-cache-stamp";

std::string cache_stamp(const fs::path& git_dir) {
  struct stat st {};
  if (lstat(git_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  return fill("git {}:{}\n", std::to_string(st.st_dev), std::to_string(st.st_ino));
}

bool cache_is_ours(const fs::path& cache) {
  const auto expected = cache_stamp(cache / ".git");
  if (expected.empty()) return false;
  std::ifstream in(cache / ".git" / kCacheStampName, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return text == expected;
}

Status stamp_cache(const fs::path& cache) {
  const auto stamp = cache_stamp(cache / ".git");
  std::ofstream out(cache / ".git" / kCacheStampName, std::ios::binary | std::ios::trunc);
  out << stamp;
  out.close();
  if (stamp.empty() || !out) return fail("Could not mark the skills cache as complete.");
  return {};
}

// The project's .codex/.cache holds only what this system fetches and stages (the repository's
// clone, copies in the making): a .gitignore of its own, written once, keeps it out of git's
// view. One already there is the user's and stays as it is.
void keep_cache_out_of_git(const fs::path& cache_folder) {
  UniqueFd file(::open((cache_folder / ".gitignore").c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0644));
  if (!file) return;  // there already, or not writable: the cache works the same either way
  static constexpr std::string_view kIgnoreAll = "# Written by Tandrel: fetched and staged skills, not the project's own.\n*\n";
  (void)::write(file.get(), kIgnoreAll.data(), kIgnoreAll.size());
}

Result<fs::path> ensure_anthropic_repo(const fs::path& root) {
  const fs::path relative = fs::path(".codex") / ".cache" / "anthropic-skills";
  if (!real_folders_below(root, relative.parent_path())) return fail("Skills cache is outside the project.");
  const fs::path cache = root / relative;
  const std::string cache_arg = path_arg(cache);
  std::error_code ec;
  const auto cache_status = fs::symlink_status(cache, ec);
  if (fs::is_directory(cache_status) && cache_is_ours(cache)) {
    for (const auto& step : {std::vector<std::string>{"-C", cache_arg, "fetch", "--depth", "1", "origin", "main"},
                             std::vector<std::string>{"-C", cache_arg, "reset", "--hard", "origin/main"},
                             std::vector<std::string>{"-C", cache_arg, "sparse-checkout", "set", "skills"}}) {
      if (auto ok = run_git(step); !ok) return fail(ok.error());
    }
    return cache;
  }
  if (cache_status.type() != fs::file_type::not_found) {
    if (fs::is_directory(cache_status)) {
      fs::remove_all(cache, ec);
    } else {
      // remove_all on a file or link removes just that entry; report a file as the folder
      // removal would.
      ec = std::make_error_code(std::errc::not_a_directory);
      if (fs::is_symlink(cache_status)) {
        ec.clear();
        fs::remove(cache, ec);
      }
    }
    if (ec) return fail(files::os_error_text(ec));
  }
  fs::create_directories(cache.parent_path(), ec);
  if (ec) return fail(files::os_error_text(ec));
  keep_cache_out_of_git(cache.parent_path());
  if (auto ok = run_git({"clone", "--depth", "1", "--filter=blob:none", "--sparse", kRepositoryCloneAddress, cache_arg});
      !ok) {
    return fail(ok.error());
  }
  if (auto ok = run_git({"-C", cache_arg, "sparse-checkout", "set", "skills"}); !ok) return fail(ok.error());
  if (auto ok = stamp_cache(cache); !ok) return fail(ok.error());
  return cache;
}

Result<fs::path> anthropic_repo_root(const CommandContext& ctx, const fs::path& root) {
  std::error_code ec;
  const fs::path resource_copy = ctx.app.resource_dir() / "anthropic-skills";
  if (!ctx.app.resource_dir().empty() && fs::is_directory(resource_copy / "skills", ec)) return resource_copy;
  return ensure_anthropic_repo(root);
}

fs::path install_root_of(const fs::path& root) { return root / ".codex" / "skills" / "anthropic"; }

// A fresh folder for a copy in the making: in the project's .codex/.cache, where no skill walk
// looks, and on the project's own volume so that the swap is a rename.
Result<fs::path> staging_folder(const fs::path& root, const std::string& name) {
  const fs::path relative = fs::path(".codex") / ".cache" / "skill-installs";
  if (!real_folders_below(root, relative)) return fail("Skills cache is outside the project.");
  std::error_code ec;
  fs::create_directories(root / relative, ec);
  if (ec) return fail(files::os_error_text(ec));
  keep_cache_out_of_git(root / relative.parent_path());
  for (int attempt = 0;; ++attempt) {
    unsigned int nonce = 0;
    if (::getrandom(&nonce, sizeof nonce, 0) != static_cast<ssize_t>(sizeof nonce)) nonce = static_cast<unsigned>(attempt);
    const fs::path folder = root / relative / fill("{}.{}", name, std::to_string(nonce));
    if (::mkdir(folder.c_str(), 0777) == 0) return folder;
    if (errno != EEXIST || attempt >= 16) return fail(files::os_error_text(std::error_code(errno, std::generic_category())));
  }
}

// Puts the finished copy at `target` in one step: exchanged with the old copy when there is one
// (which then sits at `staging`), else renamed into place without replacing anything.
Status swap_in(const fs::path& staging, const fs::path& target, bool replacing) {
  const unsigned int how = replacing ? RENAME_EXCHANGE : RENAME_NOREPLACE;
  if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, target.c_str(), how) != 0) {
    return fail(files::os_error_text(std::error_code(errno, std::generic_category())));
  }
  return {};
}

}  // namespace

CommandResult list_skills(const CommandContext& ctx, const Json& args) {
  const std::string project_path = args.at("projectPath").get<std::string>();
  std::error_code ec;
  const fs::path project{project_path};
  if (project_path.empty() || !fs::is_directory(project, ec)) return fail("Project path is not a directory");
  const fs::path skills_dir = project / ".codex" / "skills";
  if (!fs::is_directory(skills_dir, ec)) return OrderedJson::array();
  const auto root = fs::canonical(project, ec);
  if (ec) return fail(files::os_error_text(ec));
  // A linked .codex or .codex/skills that leads out of the project (to "/", say) is not walked.
  const auto real_skills_dir = fs::canonical(skills_dir, ec);
  if (ec || !lies_under(real_skills_dir, root)) return OrderedJson::array();

  std::vector<models::SkillManifest> found;
  for (const auto& file : find_skill_files(skills_dir)) {
    const auto real = fs::canonical(file, ec);
    if (ec) return fail(files::os_error_text(ec));
    if (!lies_under(real, root)) continue;  // reached through a link to a folder elsewhere
    auto text = ctx.runtime.run_blocking([&] { return read_utf8_file(file); });
    if (!text) return fail(text.error());
    found.push_back(parse_skill(file, root, *text));
  }
  sort_by_lower_name(found);
  return to_json_list(found);
}

CommandResult list_anthropic_skills(const CommandContext& ctx, const Json& args) {
  auto root = project_root(args.at("projectPath").get<std::string>());
  if (!root) return fail(root.error());
  auto repo = anthropic_repo_root(ctx, *root);
  if (!repo) return fail(repo.error());
  std::error_code ec;
  if (!fs::is_directory(*repo / "skills", ec)) return OrderedJson::array();

  const auto install_root = install_root_of(*root);
  std::vector<models::AnthropicSkillManifest> found;
  for (const auto& file : find_skill_files(*repo / "skills")) {
    // Only what an install accepts is offered: the SKILL.md of a skill folder.
    auto folder_name = skill_install_folder_name(file, *repo);
    if (!folder_name) continue;
    auto text = read_utf8_file(file);
    if (!text) return fail(text.error());
    const auto parsed = parse_skill(file, *repo, *text);
    models::AnthropicSkillManifest entry;
    entry.name = parsed.name;
    entry.description = parsed.description;
    entry.source_path = files::path_to_text(file);
    entry.source_relative_path = parsed.relative_path;
    entry.installed = fs::is_regular_file(install_root / *folder_name / kSkillFile, ec);
    found.push_back(std::move(entry));
  }
  sort_by_lower_name(found);
  return to_json_list(found);
}

CommandResult install_anthropic_skill(const CommandContext& ctx, const Json& args) {
  auto root = project_root(args.at("projectPath").get<std::string>());
  if (!root) return fail(root.error());
  auto repo = anthropic_repo_root(ctx, *root);
  if (!repo) return fail(repo.error());
  std::error_code ec;
  const auto repo_root = fs::canonical(*repo, ec);
  if (ec) return fail(files::os_error_text(ec));

  auto relative = normalize_relative_path(args.at("sourceRelativePath").get<std::string>());
  if (!relative) return fail(relative.error());
  const auto source = fs::canonical(repo_root / *relative, ec);
  if (ec) return fail(files::os_error_text(ec));
  if (!lies_under(source, repo_root) || source.filename() != kSkillFile) {
    return fail("Selected skill is outside the Anthropic skills repository.");
  }
  const auto skill_folder = source.parent_path();
  auto folder_name = skill_install_folder_name(source, repo_root);
  if (!folder_name) return fail(folder_name.error());

  // The install root must be a real folder of the project: a linked .codex or .codex/skills
  // would make the copy and the replacement below land elsewhere.
  if (!real_folders_below(*root, fs::path(".codex") / "skills" / "anthropic")) {
    return fail("Install target is outside the workspace skills directory.");
  }
  fs::create_directories(install_root_of(*root), ec);
  if (ec) return fail(files::os_error_text(ec));
  const auto install_root = fs::canonical(install_root_of(*root), ec);
  if (ec) return fail(files::os_error_text(ec));
  if (!lies_under(install_root, *root)) return fail("Install target is outside the workspace skills directory.");

  const auto target = install_root / *folder_name;
  const bool replacing = fs::symlink_status(target, ec).type() != fs::file_type::not_found;
  if (replacing) {
    const auto real_target = fs::canonical(target, ec);
    if (ec) return fail(files::os_error_text(ec));
    if (!lies_under(real_target, install_root) || real_target == install_root) {
      return fail("Install target is outside the workspace skills directory.");
    }
  }
  // The new copy is made whole beside the project's skills first and swapped in only then, so a
  // copy that fails leaves the installed skill as it was.
  auto staging = staging_folder(*root, *folder_name);
  if (!staging) return fail(staging.error());
  if (auto copied = copy_dir(skill_folder, *staging); !copied) {
    fs::remove_all(*staging, ec);
    return fail(copied.error());
  }
  if (auto swapped = swap_in(*staging, target, replacing); !swapped) {
    fs::remove_all(*staging, ec);
    return fail(swapped.error());
  }
  fs::remove_all(*staging, ec);  // the old copy, now under the staging name; a leftover is harmless

  const auto installed_file = target / kSkillFile;
  auto text = ctx.runtime.run_blocking([&] { return read_utf8_file(installed_file); });
  if (!text) return fail(text.error());
  const auto base = fs::canonical(*root, ec);
  if (ec) return fail(files::os_error_text(ec));
  return models::to_json(parse_skill(installed_file, base, *text));
}

}  // namespace tandrel::skills
