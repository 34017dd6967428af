/*
 * Turns a folder into a project summary. scan_project checks and cleans the path text, requires an
 * existing folder and hands its canonical form to scan_root. scan_root walks the tree through
 * descriptors opened relative to their parent and never through links, gathering languages,
 * important files and shallow folders into a Walk. It then reads the root package.json's scripts,
 * picks the package manager and framework from marker files in the root only, and derives test and
 * build commands from both. The walk keeps one path buffer that each entry extends and then cuts
 * back, so entries never see a sibling's name.
 */
#include "scanner/scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <set>

#include "files/file_io.h"
#include "files/files.h"
#include "files/project_root.h"
#include "lib/json_text.h"
#include "lib/fill.h"
#include "lib/path_text.h"
#include "lib/utf8.h"
#include "lib/path_input.h"

namespace tandrel::scanner {

namespace fs = std::filesystem;

namespace {

// Deeper folders hold little that describes a project and would make the scan of a large
// monorepo slow; folders on this level are listed but not entered.
constexpr int kMaxDepth = 4;

// Matched whole and with exact case against an entry's bare name, at any depth the walk reaches.
constexpr std::array<std::string_view, 9> kImportantNames{
    "README.md",      "Cargo.toml",     "package.json",    "tsconfig.json",    "composer.json",
    "pyproject.toml", "tauri.conf.json", "requirements.txt", ".env.example"};

// Dependency, build-output and VCS folders: the same names every project walk drops.
bool is_skipped(std::string_view name) { return files::is_walk_skipped_name(name); }

// Listed names need an exact match; otherwise any name beginning with one of the two config
// prefixes counts, such as "vite.config.mts", but only when the name is valid UTF-8.
bool is_important_file(std::string_view name) {
  if (std::find(kImportantNames.begin(), kImportantNames.end(), name) != kImportantNames.end()) return true;
  return (name.starts_with("vite.config.") || name.starts_with("next.config.")) && is_valid_utf8(name);
}

// The language of a file name's extension (the text after its last dot; a name whose only dot
// leads it has none), compared with exact case.
const char* language_of(std::string_view name) {
  // For "app.test.ts" the last dot is at 8, so the extension is "ts" and the answer is TypeScript;
  // ".ts" has its dot at 0 and "Makefile" has none, so both give nullptr.
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return nullptr;
  const auto ext = name.substr(dot + 1);
  if (ext == "ts" || ext == "tsx") return "TypeScript";
  if (ext == "js" || ext == "jsx") return "JavaScript";
  if (ext == "rs") return "Rust";
  if (ext == "py") return "Python";
  if (ext == "go") return "Go";
  if (ext == "rb") return "Ruby";
  if (ext == "php") return "PHP";
  if (ext == "css") return "CSS";
  return nullptr;
}

bool exists_in(const fs::path& root, std::string_view name) {
  std::error_code ec;
  // The error_code form makes an entry that cannot be checked count as absent rather than throw.
  return fs::exists(root / name, ec);
}

// A folder descriptor closed on every path out.
class DirFd {
 public:
  explicit DirFd(int fd) : fd_(fd) {}
  // Once stream() succeeds, closedir closes the descriptor too, so close runs only when no stream
  // was made, including when fdopendir failed.
  ~DirFd() {
    if (dir_ != nullptr) {
      closedir(dir_);
    } else if (fd_ >= 0) {
      close(fd_);
    }
  }
  DirFd(const DirFd&) = delete;
  DirFd& operator=(const DirFd&) = delete;
  // Hands the descriptor to a directory stream, which then owns it.
  DIR* stream() {
    if (dir_ == nullptr && fd_ >= 0) dir_ = fdopendir(fd_);
    return dir_;
  }

 private:
  int fd_;
  DIR* dir_ = nullptr;
};

struct Walk {
  std::string relative;  // the entry's path below the root, "/" separated
  std::set<std::string> languages;
  std::vector<std::string> files;
  std::vector<std::string> directories;

  // Takes ownership of dir_fd, which is closed on return. `depth` is the level of the folder being
  // read, with the root at 0.
  void enter(int dir_fd, int depth) {
    DirFd dir(dir_fd);
    DIR* stream = dir.stream();
    if (stream == nullptr) return;
    while (const dirent* entry = readdir(stream)) {
      const std::string_view name(entry->d_name);
      if (name == "." || name == "..") continue;
      if (is_skipped(name)) continue;
      bool is_dir = false;
      // File systems that leave d_type unset get an fstatat without following links, so a link to
      // a folder counts as a file here, just as a DT_LNK entry does below, and is never entered.
      if (entry->d_type == DT_UNKNOWN) {
        struct stat st {};
        if (fstatat(dirfd(stream), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        is_dir = S_ISDIR(st.st_mode);
      } else {
        is_dir = entry->d_type == DT_DIR;
      }
      // Saved so that the resize at the end of the entry restores the parent's path, even after a
      // recursive call has used the buffer.
      const auto mark = relative.size();
      if (!relative.empty()) relative.push_back('/');
      relative.append(name);
      const int level = depth + 1;
      if (is_dir) {
        // Only levels 1 and 2 are listed, for example "src" and "src/lib". Folders are opened
        // while level < 4, so "a/b/c" at level 3 is read and its files counted, but "a/b/c/d" at
        // level 4 is not opened.
        if (level <= 2) directories.push_back(display(relative));
        if (level < kMaxDepth) {
          // O_NOFOLLOW refuses a link swapped in after readdir. A folder that cannot be opened is
          // skipped, and the new descriptor passes to the recursive call, which closes it.
          const int child = openat(dirfd(stream), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
          if (child >= 0) enter(child, level);
        }
      } else {
        if (is_important_file(name)) files.push_back(display(relative));
        // The extensions compared are ASCII, so a name that is not UTF-8 elsewhere still counts.
        if (const char* language = language_of(name)) languages.insert(language);
      }
      relative.resize(mark);
    }
  }

  // Invalid UTF-8 is repaired first, and any backslash in a name is shown as a slash.
  static std::string display(const std::string& relative) {
    std::string text = to_valid_utf8(relative);
    std::replace(text.begin(), text.end(), '\\', '/');
    return text;
  }
};

// The scripts of the root's package.json; none when it is missing, unreadable, not a regular
// file (a FIFO would block the scan, a link to a device would never end), too large or not JSON.
std::map<std::string, std::string> read_scripts(const fs::path& root) {
  std::map<std::string, std::string> scripts;
  const fs::path file = root / "package.json";
  auto text = files::read_regular_file(AT_FDCWD, file.c_str());
  if (!text) return scripts;
  const Json manifest = parse_json_or_discarded(*text);
  if (!manifest.is_object()) return scripts;
  const auto member = manifest.find("scripts");
  if (member == manifest.end() || !member->is_object()) return scripts;
  for (const auto& [name, value] : member->items()) {
    // Scripts that are not strings are dropped, and std::map keeps the rest in name order, the
    // order in which the React check below scans them.
    if (value.is_string()) scripts.emplace(name, value.get<std::string>());
  }
  return scripts;
}

std::string framework_of(const fs::path& root, const std::map<std::string, std::string>& scripts) {
  // The first marker found wins, so a root with both src-tauri and vite.config.ts is reported as
  // Tauri. Scripts are checked only when no marker file is present.
  if (exists_in(root, "src-tauri")) return "Tauri";
  if (exists_in(root, "next.config.js") || exists_in(root, "next.config.mjs")) return "Next.js";
  if (exists_in(root, "vite.config.ts") || exists_in(root, "vite.config.js")) return "Vite";
  if (exists_in(root, "Cargo.toml")) return "Rust";
  if (exists_in(root, "manage.py")) return "Django";
  if (exists_in(root, "artisan")) return "Laravel";
  for (const auto& [name, command] : scripts) {
    if (command.find("react") != std::string::npos) return "React";
  }
  return "unknown";
}

}  // namespace

std::string detect_pm(const fs::path& folder) {
  // Lock files come before package.json, so a folder holding both pnpm-lock.yaml and package.json
  // gives "pnpm". Both bun lock names map to "bun".
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kMarkers{{
      {"pnpm-lock.yaml", "pnpm"},
      {"yarn.lock", "yarn"},
      {"bun.lockb", "bun"},
      {"bun.lock", "bun"},
      {"package.json", "npm"},
      {"Cargo.toml", "cargo"},
      {"pyproject.toml", "poetry"},
      {"requirements.txt", "pip"},
      {"composer.json", "composer"},
      {"go.mod", "go"},
  }};
  for (const auto& [marker, manager] : kMarkers) {
    if (exists_in(folder, marker)) return std::string(manager);
  }
  return "unknown";
}

std::string project_name(const fs::path& root) {
  const std::string name = root.filename().native();
  // A root of "/" has an empty last component and is named "project".
  if (name.empty() || !is_valid_utf8(name)) return "project";
  return name;
}

std::string detect_framework(const fs::path& root) { return framework_of(root, read_scripts(root)); }

Result<models::ProjectSummary> scan_project(std::string_view text) {
  if (auto usable = check_path_text(text); !usable) return fail(std::move(usable.error()));
  const std::string cleaned = clean_path_input(text);
  std::error_code ec;
  // An is_directory check that errors answers false, so that case is also reported as a missing
  // folder.
  if (cleaned.empty() || !fs::is_directory(cleaned, ec)) return fail(fill("Directory does not exist: {}", cleaned));
  auto root = fs::canonical(cleaned, ec);
  if (ec) return fail(files::os_error_text(ec));
  return scan_root(root);
}

models::ProjectSummary scan_root(const fs::path& root) {
  Walk walk;
  // A root whose own name is a skipped name is not walked, yet its summary is still filled from
  // its marker files.
  if (!is_skipped(root.filename().native())) {
    const int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) walk.enter(fd, 0);
  }

  models::ProjectSummary summary;
  summary.path = files::path_to_text(root);
  summary.name = project_name(root);
  summary.is_git_repo = exists_in(root, ".git");
  summary.scripts = read_scripts(root);
  summary.package_manager = detect_pm(root);
  summary.framework = framework_of(root, summary.scripts);
  summary.languages.assign(walk.languages.begin(), walk.languages.end());
  summary.important_files = std::move(walk.files);
  summary.important_directories = std::move(walk.directories);

  const auto& pm = summary.package_manager;
  // With package manager "pnpm" and scripts named test and lint, this adds "pnpm run test" and
  // then "pnpm run lint". The cargo, go and pytest commands follow in that order.
  for (const char* script : {"test", "lint", "typecheck"}) {
    if (summary.scripts.contains(script)) summary.test_commands.push_back(fill("{} run {}", pm, script));
  }
  const bool cargo = exists_in(root, "Cargo.toml");
  if (cargo) summary.test_commands.emplace_back("cargo test");
  if (exists_in(root, "go.mod")) summary.test_commands.emplace_back("go test ./...");
  if (exists_in(root, "pyproject.toml") || exists_in(root, "requirements.txt")) {
    summary.test_commands.emplace_back("python -m pytest");
  }
  if (summary.scripts.contains("build")) summary.build_commands.push_back(fill("{} run build", pm));
  if (cargo) summary.build_commands.emplace_back("cargo build");
  return summary;
}

}  // namespace tandrel::scanner
