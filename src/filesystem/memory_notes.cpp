/*
 * Keeps memory notes and review reports in folders below the project's hidden folder, with every
 * title turned into an ASCII file name by safe_file_stem. Folders are opened one inside another
 * from the canonical project root with openat and O_NOFOLLOW, and files are opened the same way,
 * so a link in place of a folder or a note is refused. refusal turns such a failure into
 * kOutsideProjectMemory. Listing reads the memory folder through a duplicated descriptor and keeps
 * valid UTF-8 ".md" names that hold the query, compared after LowerCase. A note save first runs
 * the lstat checks of memory_note_path, then creates the folders and writes.
 */
#include "filesystem/memory_notes.h"

#include <dirent.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wctype.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <initializer_list>

#include "filesystem/file_io.h"
#include "filesystem/project_root.h"
#include "lib/utf8.h"

namespace tandrel::filesystem {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kHiddenFolder = ".tandrel";
constexpr std::string_view kMemoryFolder = "memory";
constexpr std::string_view kMissionsFolder = "missions";

// Only ASCII letters, digits, '-', '.' and '_' survive into a stem; every other character becomes
// one '-'.
bool kept_in_stem(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

// Trimming these from both ends means a stem never begins with '.', so it is never hidden, "." or
// "..".
bool trimmed_from_stem(char c) { return c == '-' || c == '.' || c == '_'; }

// Code points of valid UTF-8 text.
std::vector<std::uint32_t> code_points(std::string_view s) {
  std::vector<std::uint32_t> out;
  // The lead byte decides the length; a sequence cut off by the end of the text gives U+FFFD and
  // advances one byte. Example: "é" is C3 A9, giving (0x03 << 6) | 0x29 = 0xE9.
  for (std::size_t i = 0; i < s.size();) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    // Reads the k-th byte after the lead; each branch checks the bounds before calling it.
    const auto cont = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[i + k]) & 0x3F); };
    if (b0 < 0x80) {
      out.push_back(b0);
      i += 1;
    } else if (b0 < 0xE0 && i + 1 < s.size()) {
      out.push_back(((b0 & 0x1Fu) << 6) | cont(1));
      i += 2;
    } else if (b0 < 0xF0 && i + 2 < s.size()) {
      out.push_back(((b0 & 0x0Fu) << 12) | (cont(1) << 6) | cont(2));
      i += 3;
    } else if (i + 3 < s.size()) {
      out.push_back(((b0 & 0x07u) << 18) | (cont(1) << 12) | (cont(2) << 6) | cont(3));
      i += 4;
    } else {
      out.push_back(0xFFFD);
      i += 1;
    }
  }
  return out;
}

// Unicode lower-casing through the C library's UTF-8 tables (the process itself runs in the
// "C" locale, whose tables know only ASCII).
class LowerCase {
 public:
  // When "C.UTF-8" cannot be loaded, locale_ stays null and operator() lowers ASCII only.
  LowerCase() : locale_(::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0))) {}
  ~LowerCase() {
    if (locale_ != static_cast<locale_t>(0)) ::freelocale(locale_);
  }
  // Copies are deleted because the destructor frees the locale, and a copy would free it twice.
  LowerCase(const LowerCase&) = delete;
  LowerCase& operator=(const LowerCase&) = delete;

  // Returns code points rather than text, so the listing compares query and name character by
  // character.
  std::vector<std::uint32_t> operator()(std::string_view text) const {
    auto points = code_points(text);
    for (auto& c : points) {
      if (locale_ != static_cast<locale_t>(0)) {
        c = static_cast<std::uint32_t>(::towlower_l(static_cast<wint_t>(c), locale_));
      } else if (c >= 'A' && c <= 'Z') {
        c += 'a' - 'A';
      }
    }
    return points;
  }

 private:
  locale_t locale_;
};

// A name's extension as paths define it: after the last ".", unless that dot begins the name.
bool has_md_extension(std::string_view name) {
  // "a.md" has its dot at 1 and counts; ".md" has its dot at 0 and is a hidden name without an
  // extension.
  if (name == "..") return false;
  auto dot = name.rfind('.');
  return dot != std::string_view::npos && dot != 0 && name.substr(dot + 1) == "md";
}

// Why opening `name` in `parent` failed: a link there is outside the project as far as notes
// are concerned; anything else is the operating system's own text.
std::string refusal(int parent, std::string_view name, int err) {
  struct stat st {};
  // The caller's errno arrives as err because this fstatat may overwrite errno.
  if (::fstatat(parent, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    return kOutsideProjectMemory;
  }
  return errno_text(err);
}

// Opens the real folder `name` inside `parent` (never a link), creating it first when asked.
Result<UniqueFd> open_real_folder(int parent, std::string_view name, bool create) {
  const std::string n(name);
  // EEXIST is accepted; whatever already has that name is then checked by the openat below, which
  // fails on a link or a non-folder.
  if (create && ::mkdirat(parent, n.c_str(), 0777) != 0 && errno != EEXIST) return fail(errno_text(errno));
  UniqueFd fd(::openat(parent, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fail(refusal(parent, name, errno));
  return fd;
}

// path is kept for reporting; all file access goes through fd.
struct ProjectFolder {
  fs::path path;  // canonical root joined with the folder names
  UniqueFd fd;
};

// Opens `names` below the canonical project root, one real folder inside the other.
Result<ProjectFolder> open_project_folder(std::string_view project_path, std::initializer_list<std::string_view> names,
                                          bool create) {
  auto root = canonical_project_root(project_path);
  if (!root) return fail(std::move(root.error()));
  // The root is opened without O_NOFOLLOW because canonical_project_root has already resolved it.
  ProjectFolder folder{*root, UniqueFd(::open(root->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))};
  if (!folder.fd) return fail(errno_text(errno));
  for (auto name : names) {
    auto child = open_real_folder(folder.fd.get(), name, create);
    if (!child) return fail(std::move(child.error()));
    // Each name is opened relative to the previous folder's descriptor, so no full path is looked
    // up by name again.
    folder.fd = std::move(*child);
    folder.path /= std::string(name);
  }
  return folder;
}

// Replaces the whole content of `name` in `folder`, refusing a link of that name.
Status write_in_folder(const ProjectFolder& folder, const std::string& name, std::string_view content) {
  // O_TRUNC replaces existing content, and 0666 is reduced by the umask; O_NOFOLLOW makes a link
  // fail, which refusal reports.
  UniqueFd fd(::openat(folder.fd.get(), name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                       0666));
  if (!fd) return fail(refusal(folder.fd.get(), name, errno));
  return write_all(fd.get(), content);
}

}  // namespace

Result<fs::path> memory_root(std::string_view project_path) {
  auto root = canonical_project_root(project_path);
  if (!root) return fail(std::move(root.error()));
  // A plain join: nothing here checks that the folders exist.
  return *root / std::string(kHiddenFolder) / std::string(kMemoryFolder);
}

// Example: "Café notes!" maps to "Caf--notes-" ("é" is one '-'), and trimming gives "Caf--notes".
std::string safe_file_stem(std::string_view title) {
  std::string mapped;
  for (std::size_t i = 0; i < title.size();) {
    const auto c = static_cast<unsigned char>(title[i]);
    // One output character per input character, however many bytes it takes.
    std::size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    mapped.push_back(c < 0x80 && kept_in_stem(c) ? static_cast<char>(c) : '-');
    // min keeps a lead byte whose sequence is cut short from stepping past the end.
    i += std::min(len, title.size() - i);
  }
  auto first = std::find_if_not(mapped.begin(), mapped.end(), trimmed_from_stem);
  auto last = std::find_if_not(mapped.rbegin(), mapped.rend(), trimmed_from_stem).base();
  // When every character was trimmed, first is not before last; "..." or "日本" both give "note".
  std::string stem = first < last ? std::string(first, last) : std::string();
  return stem.empty() ? std::string("note") : stem;
}

std::string memory_note_file_name(std::string_view title) {
  std::string name = safe_file_stem(title);
  // "plan" gives "plan.md" and "plan.md" stays as it is, but "plan.MD" gives "plan.MD.md".
  if (!name.ends_with(".md")) name += ".md";
  return name;
}

Result<fs::path> memory_note_path(std::string_view project_path, std::string_view title) {
  auto root = memory_root(project_path);
  if (!root) return root;
  const std::string name = memory_note_file_name(title);
  // Whatever exists of the chain must be real folders and a note that is not a link; missing
  // parts are fine here (a write creates them).
  const fs::path hidden = root->parent_path();
  // Checked from the outside in; the first part that cannot be stat'ed ends the loop, since
  // nothing below it can exist.
  for (const auto& part : {hidden, *root, *root / name}) {
    struct stat st {};
    if (::lstat(part.c_str(), &st) != 0) break;
    if (S_ISLNK(st.st_mode)) return fail(kOutsideProjectMemory);
  }
  return *root / name;
}

Result<std::vector<std::string>> list_memory_note_names(std::string_view project_path, std::string_view query) {
  auto folder = open_project_folder(project_path, {kHiddenFolder, kMemoryFolder}, true);
  if (!folder) return fail(std::move(folder.error()));
  // fdopendir takes the descriptor it is given and closedir closes it, so it gets a duplicate and
  // folder keeps its own.
  int own = ::dup(folder->fd.get());
  if (own < 0) return fail(errno_text(errno));
  DIR* dir = ::fdopendir(own);
  if (dir == nullptr) {
    // errno is saved because close may change it.
    int err = errno;
    ::close(own);
    return fail(errno_text(err));
  }
  const LowerCase lower;
  const auto wanted = lower(query);
  std::vector<std::string> names;
  Status read_error;
  for (;;) {
    // readdir returns null both at the end and on error, and only a reset errno tells them apart.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) read_error = fail(errno_text(errno));
      break;
    }
    std::string_view name(entry->d_name);
    // Any entry type with the name passes, not only regular files.
    if (!has_md_extension(name) || !is_valid_utf8(name)) continue;
    if (!wanted.empty()) {
      const auto hay = lower(name);
      if (std::search(hay.begin(), hay.end(), wanted.begin(), wanted.end()) == hay.end()) continue;
    }
    names.emplace_back(name);
  }
  ::closedir(dir);
  // A default Status means success, so read_error is only false after a failed readdir.
  if (!read_error) return fail(std::move(read_error.error()));
  std::sort(names.begin(), names.end());
  return names;
}

Result<std::string> read_memory_note_text(std::string_view project_path, std::string_view title) {
  auto folder = open_project_folder(project_path, {kHiddenFolder, kMemoryFolder}, false);
  if (!folder) return fail(std::move(folder.error()));
  const std::string name = memory_note_file_name(title);
  // The folders are not created for a read, so a missing folder fails with the operating system's
  // text.
  UniqueFd fd(::openat(folder->fd.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
  if (!fd) return fail(refusal(folder->fd.get(), name, errno));
  auto text = read_all(fd.get());
  if (!text) return text;
  if (!is_valid_utf8(*text)) return fail(kNotUtf8);
  return text;
}

Result<std::string> write_memory_note_text(std::string_view project_path, std::string_view title,
                                           std::string_view content) {
  // Checked before anything is created, so a refused note leaves no folders behind.
  auto path = memory_note_path(project_path, title);
  if (!path) return fail(std::move(path.error()));
  auto folder = open_project_folder(project_path, {kHiddenFolder, kMemoryFolder}, true);
  if (!folder) return fail(std::move(folder.error()));
  const std::string name = memory_note_file_name(title);
  if (auto written = write_in_folder(*folder, name, content); !written) return fail(std::move(written.error()));
  return name;
}

Result<std::string> write_review_report(std::string_view project_path, std::string_view title,
                                        std::string_view content) {
  auto folder = open_project_folder(project_path, {kHiddenFolder, kMissionsFolder}, true);
  if (!folder) return fail(std::move(folder.error()));
  // The stem is used without memory_note_file_name, so "final.md" gives "final.md-review.md".
  const std::string name = safe_file_stem(title) + "-review.md";
  if (auto written = write_in_folder(*folder, name, content); !written) return fail(std::move(written.error()));
  return path_to_text(folder->path / name);
}

}  // namespace tandrel::filesystem
