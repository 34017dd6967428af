// Finding and reading skills, and the folder operations the installation needs.
#include "skills/skills.h"

#include <fcntl.h>

#include <fstream>
#include <map>
#include <sstream>

#include "files/file_io.h"
#include "files/project_root.h"
#include "lib/text.h"
#include "lib/utf8.h"

namespace fs = std::filesystem;

namespace tandrel::skills {

namespace {

// Splits at line feeds and drops one trailing carriage return per line, so "a\r\nb" and "a\nb"
// both give a and b. The views point into text. Empty text gives one empty line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  // A text ending in a line feed has no extra empty last line.
  if (!text.empty() && text.back() == '\n') lines.pop_back();
  return lines;
}

// Front matter counts only when the first line is exactly "---", and it runs to the next "---" or
// to the file's end. Keys split at the first colon, so "homepage: a:b" gives a:b. Lines without a
// colon are skipped, and a repeated key keeps its last value.
std::map<std::string, std::string> read_front_matter(const std::vector<std::string_view>& lines) {
  std::map<std::string, std::string> keys;
  if (lines.empty() || lines[0] != "---") return keys;
  for (std::size_t i = 1; i < lines.size() && lines[i] != "---"; ++i) {
    const auto colon = lines[i].find(':');
    if (colon == std::string_view::npos) continue;
    const auto key = trim_space(lines[i].substr(0, colon));
    auto value = trim_space(lines[i].substr(colon + 1));
    value = trim_chars(value, [](std::uint32_t c) { return c == '"'; });
    keys[std::string(key)] = std::string(value);
  }
  return keys;
}

// Strips leading '#' only (trailing ones belong to the text).
std::string_view strip_leading_hashes(std::string_view s) {
  while (!s.empty() && s.front() == '#') s.remove_prefix(1);
  return s;
}

// Skips blank lines, "---" and every line with a colon, whether in front matter or not. Leading
// '#' is removed, so "## Converts PDFs" gives Converts PDFs, and a bare "###" is passed over.
std::string description_fallback(const std::vector<std::string_view>& lines) {
  for (auto line : lines) {
    auto trimmed = trim_space(line);
    if (trimmed.empty() || trimmed == "---" || trimmed.find(':') != std::string_view::npos) continue;
    trimmed = trim_space(strip_leading_hashes(trimmed));
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return "No description provided.";
}

// symlink_status keeps links from being walked or returned. A folder that cannot be opened or
// listed ends only its own walk, and an entry whose status fails is skipped.
void walk_for_skills(const fs::path& dir, int depth, std::vector<fs::path>& found) {
  std::error_code ec;
  fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    std::error_code sec;
    const auto status = it->symlink_status(sec);
    if (sec) continue;
    if (fs::is_directory(status)) {
      // The root is depth 1, so root/a/b/c/d/e/SKILL.md, six levels down, is the deepest file
      // found.
      if (depth < kSkillSearchDepth) walk_for_skills(it->path(), depth + 1, found);
    } else if (fs::is_regular_file(status) && it->path().filename() == kSkillFile) {
      found.push_back(it->path());
    }
  }
}

// `path` with `base` taken off its front, when it lies under it.
std::optional<fs::path> strip_base(const fs::path& path, const fs::path& base) {
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++p) {
    if (b->empty() && std::next(b) == base.end()) break;  // a trailing separator on the base
    if (p == path.end() || *p != *b) return std::nullopt;
  }
  fs::path rest;
  for (; p != path.end(); ++p) rest /= *p;
  return rest;
}

}  // namespace

models::SkillManifest parse_skill(const fs::path& path, const fs::path& base, std::string_view text) {
  const auto lines = split_lines(text);
  const auto front = read_front_matter(lines);
  models::SkillManifest skill;

  if (auto it = front.find("name"); it != front.end()) {
    skill.name = it->second;
  } else {
    // Without a name key the folder's name is used, such as pdf for .../pdf/SKILL.md, or "skill"
    // when that name is empty or not valid UTF-8.
    const auto folder = path.parent_path().filename().native();
    skill.name = !folder.empty() && is_valid_utf8(folder) ? folder : "skill";
  }
  if (auto it = front.find("description"); it != front.end()) {
    skill.description = it->second;
  } else {
    skill.description = description_fallback(lines);
  }

  skill.path = files::path_to_text(path);
  const auto relative = strip_base(path, base);
  // A file outside base keeps its full path. Backslashes become slashes so the scope test below
  // sees one separator.
  std::string rel = files::path_to_text(relative ? *relative : path);
  for (auto& c : rel) {
    if (c == '\\') c = '/';
  }
  skill.relative_path = rel;
  // The scope is system when a .system folder follows the first component, or when the path starts
  // with the fixed system prefix; anything else is workspace.
  skill.scope = rel.find("/.system/") != std::string::npos || rel.starts_with(".codex/skills/.system/")
                    ? "system"
                    : "workspace";
  return skill;
}

std::vector<fs::path> find_skill_files(const fs::path& root) {
  std::vector<fs::path> found;
  walk_for_skills(root, 1, found);
  return found;
}

Result<std::string> read_utf8_file(const fs::path& file) {
  // A project's skill file is read like every project file: regular, bounded, never blocking.
  auto text = files::read_regular_file(AT_FDCWD, file.c_str());
  if (!text) return text;
  if (!is_valid_utf8(*text)) return fail("stream did not contain valid UTF-8");
  return text;
}

bool lies_under(const fs::path& path, const fs::path& base) { return strip_base(path, base).has_value(); }

Result<fs::path> project_root(std::string_view project_path) {
  std::error_code ec;
  const fs::path path{std::string(project_path)};
  // canonical resolves links, . and .., so the literal component comparisons of strip_base see one
  // spelling of the root.
  if (project_path.empty() || !fs::is_directory(path, ec)) return fail("Project path is not a directory");
  auto root = fs::canonical(path, ec);
  if (ec) return fail(files::os_error_text(ec));
  return root;
}

Result<std::string> skill_install_folder_name(const fs::path& skill_file, const fs::path& repository) {
  const auto relative = strip_base(skill_file, repository);
  if (!relative) return fail("Selected skill is outside the Anthropic skills repository.");
  std::vector<fs::path> parts(relative->begin(), relative->end());
  if (parts.size() != 3 || parts[0] != "skills" || parts[2] != kSkillFile) return fail(kNotASkillFolder);
  const std::string name = parts[1].native();
  if (name.empty() || name == "." || name == ".." || !is_valid_utf8(name)) {
    return fail("Selected skill has an invalid folder name.");
  }
  return name;
}

Result<std::string> normalize_relative_path(std::string_view text) {
  std::string normalized(text);
  for (auto& c : normalized) {
    if (c == '\\') c = '/';
  }
  const fs::path path(normalized);
  // Separators are unified first so "..\x" is caught as a ".." part on every system. starts_with
  // also refuses "/x", which Windows does not count as absolute. "." parts are kept.
  if (path.is_absolute() || normalized.starts_with("/")) return fail("Skill path must be relative.");
  for (const auto& part : path) {
    if (part == "..") return fail("Skill path must be relative.");
  }
  return normalized;
}

// The target is created first, so an empty source gives an empty folder. Links are neither copied
// nor entered, existing files are overwritten and unreadable subfolders are skipped. The first
// other error stops the copy, leaving what was copied so far in place.
Status copy_dir(const fs::path& source, const fs::path& target) {
  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) return fail(files::os_error_text(ec));
  auto it = fs::recursive_directory_iterator(source, fs::directory_options::skip_permission_denied, ec);
  if (ec) return fail(files::os_error_text(ec));
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return fail(files::os_error_text(ec));
    std::error_code sec;
    const auto status = it->symlink_status(sec);
    if (sec) return fail(files::os_error_text(sec));
    const auto relative = it->path().lexically_relative(source);
    const auto destination = target / relative;
    if (fs::is_directory(status)) {
      fs::create_directories(destination, sec);
    } else if (fs::is_regular_file(status)) {
      fs::create_directories(destination.parent_path(), sec);
      if (!sec) fs::copy_file(it->path(), destination, fs::copy_options::overwrite_existing, sec);
    } else {
      continue;  // links and special files are not copied
    }
    if (sec) return fail(files::os_error_text(sec));
  }
  return {};
}

}  // namespace tandrel::skills
