// Skills: instruction folders whose entry file is SKILL.md, in the project's .codex/skills
// folder and in a copy or cached clone of the public skills repository.
#pragma once

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.h"
#include "lib/text.h"
#include "models/skill_manifest.h"

namespace tandrel::skills {

inline constexpr const char* kSkillFile = "SKILL.md";
// Anthropic's public skills repository.
inline constexpr const char* kRepositoryCloneAddress = "https://github.com/anthropics/skills.git";

// Reads a SKILL.md's front matter (name, description) with fallbacks for every field; never fails.
models::SkillManifest parse_skill(const std::filesystem::path& path, const std::filesystem::path& base,
                                  std::string_view text);

// How many folder levels below a skills folder are searched: skills sit one or two levels down
// (`pdf/SKILL.md`, `anthropic/pdf/SKILL.md`, the repository's `skills/pdf/SKILL.md`), with room for
// a few more; a deeper tree is not a skills folder and is not walked to its end.
inline constexpr int kSkillSearchDepth = 6;

// Every regular file named SKILL.md under `root` down to kSkillSearchDepth levels, in the order
// the file system lists entries, without following links; unreadable folders are skipped.
std::vector<std::filesystem::path> find_skill_files(const std::filesystem::path& root);

// Sorts stably by the lower-cased name (full Unicode lower-casing), compared byte by byte.
template <typename T>
void sort_by_lower_name(std::vector<T>& items) {
  std::vector<std::pair<std::string, T>> keyed;
  keyed.reserve(items.size());
  for (auto& item : items) keyed.emplace_back(unicode_lower(item.name), std::move(item));
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  items.clear();
  for (auto& [key, item] : keyed) items.push_back(std::move(item));
}

// A file's whole text, which must be UTF-8; the operating system's text on failure.
Result<std::string> read_utf8_file(const std::filesystem::path& file);

// `path` lies under `base`, compared component by component.
bool lies_under(const std::filesystem::path& path, const std::filesystem::path& base);

// The canonical root of an existing project folder, or "Project path is not a directory".
Result<std::filesystem::path> project_root(std::string_view project_path);

// "\" becomes "/"; absolute paths and ".." components fail with "Skill path must be relative.".
Result<std::string> normalize_relative_path(std::string_view text);

// The folder name a repository skill installs under: that of the folder holding its SKILL.md,
// which must be a skill folder, a direct child of the repository's `skills` folder. Folder names
// in one folder are distinct, so two skills never install into one folder; a SKILL.md elsewhere
// (the repository's root, `skills` itself, a file inside a skill) is refused with
// kNotASkillFolder. Both paths are canonical.
inline constexpr const char* kNotASkillFolder = "Selected file is not the SKILL.md of a skill folder.";
Result<std::string> skill_install_folder_name(const std::filesystem::path& skill_file,
                                              const std::filesystem::path& repository);

// Copies regular files and folders from `source` into `target` (links and other kinds skipped).
Status copy_dir(const std::filesystem::path& source, const std::filesystem::path& target);

}  // namespace tandrel::skills
