#include "notes/memory_notes.h"

#include <dirent.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wctype.h>

#include <glib.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <utility>

#include "files/file_io.h"
#include "files/project_root.h"
#include "lib/fill.h"
#include "lib/utf8.h"

namespace tandrel::notes {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kHiddenFolder = ".tandrel";
constexpr std::string_view kMemoryFolder = "memory";
constexpr std::string_view kMissionsFolder = "missions";

// Code points of valid UTF-8 text.
std::vector<std::uint32_t> code_points(std::string_view s) {
  std::vector<std::uint32_t> out;
  for (std::size_t i = 0; i < s.size();) {
    const auto b0 = static_cast<unsigned char>(s[i]);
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
  LowerCase() : locale_(::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0))) {}
  ~LowerCase() {
    if (locale_ != static_cast<locale_t>(0)) ::freelocale(locale_);
  }
  LowerCase(const LowerCase&) = delete;
  LowerCase& operator=(const LowerCase&) = delete;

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

// Unicode NFC through glib, which the core already links (libsecret stands on it); nothing
// when the text is not UTF-8.
std::optional<std::string> nfc(std::string_view text) {
  std::unique_ptr<gchar, decltype(&g_free)> normal(
      g_utf8_normalize(text.data(), static_cast<gssize>(text.size()), G_NORMALIZE_NFC), &g_free);
  if (normal == nullptr) return std::nullopt;
  return std::string(normal.get());
}

bool is_control(std::uint32_t c) { return c < 0x20 || (c >= 0x7F && c < 0xA0); }

bool is_blank(std::uint32_t c) { return g_unichar_isspace(static_cast<gunichar>(c)) != 0; }

// The file name of `title` once `suffix` is added (unless the title already ends with it and
// `suffix_optional`), or why the title cannot name a file of its own.
Result<std::string> titled_file_name(std::string_view title, std::string_view suffix, bool suffix_optional) {
  if (!is_valid_utf8(title)) return fail("Title is not valid UTF-8");
  // Checked on the title as sent (NFC neither adds nor removes them, and a NUL must not reach
  // the normalisation, which would end the text there).
  const auto sent = code_points(title);
  if (std::any_of(sent.begin(), sent.end(), is_control)) return fail("Title cannot contain control characters");
  auto normal = nfc(title);
  if (!normal) return fail("Title is not valid UTF-8");
  std::string name = std::move(*normal);
  std::string_view stem = name;
  if (suffix_optional && stem.ends_with(suffix)) stem.remove_suffix(suffix.size());
  const auto points = code_points(stem);
  if (std::all_of(points.begin(), points.end(), is_blank)) return fail("Title is required");
  if (stem.front() == '.') return fail("Title cannot begin with \".\"");
  if (stem.find('/') != std::string_view::npos) return fail("Title cannot contain \"/\"");
  if (!(suffix_optional && std::string_view(name).ends_with(suffix))) name.append(suffix);
  if (name.size() > kFileNameMaxBytes) {
    return fail(fill("Title is too long for a file name (at most {} bytes)",
                     std::to_string(kFileNameMaxBytes - suffix.size())));
  }
  return name;
}

constexpr std::string_view kNoteSuffix = ".md";
constexpr std::string_view kReportSuffix = "-review.md";

bool is_link_at(int parent, const std::string& name) {
  struct stat st {};
  return ::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// What the notes or the reports are called in a refusal.
enum class Kept { Notes, Reports };

// A folder of the chain that is a link: said plainly, since the folder may look fine to the
// user (the open accepts it), and only a real folder inside the project is used.
std::string linked_folder_text(std::string_view chain, Kept kept) {
  switch (kept) {
    case Kept::Notes:
      return fill("{} is a link; memory notes are kept only in a real folder inside the project", chain);
    case Kept::Reports:
      return fill("{} is a link; review reports are kept only in a real folder inside the project", chain);
  }
  return {};
}

struct ProjectFolder {
  fs::path path;  // the base joined with the folder names
  UniqueFd fd;
};

// Opens `names` below `base`, one real folder inside the other (never a link), creating the
// missing ones when asked.
Result<ProjectFolder> open_folder_chain(const fs::path& base, std::initializer_list<std::string_view> names,
                                        bool create, Kept kept) {
  ProjectFolder folder{base, UniqueFd(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))};
  if (!folder.fd) return fail(files::errno_text(errno));
  std::string chain;
  for (auto name : names) {
    const std::string n(name);
    if (!chain.empty()) chain.push_back('/');
    chain.append(n);
    if (create && ::mkdirat(folder.fd.get(), n.c_str(), 0777) != 0 && errno != EEXIST) return fail(files::errno_text(errno));
    UniqueFd child(::openat(folder.fd.get(), n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!child) {
      const int err = errno;
      if (is_link_at(folder.fd.get(), n)) return fail(linked_folder_text(chain, kept));
      return fail(files::errno_text(err));
    }
    folder.fd = std::move(child);
    folder.path /= n;
  }
  return folder;
}

Result<ProjectFolder> open_project_folder(std::string_view project_path, std::initializer_list<std::string_view> names,
                                          bool create, Kept kept) {
  auto root = files::canonical_project_root(project_path);
  if (!root) return fail(std::move(root.error()));
  return open_folder_chain(*root, names, create, kept);
}

// Why `name` in `folder` is not a file a note or report may be saved as or read from; nothing
// when it is a regular file or missing. A link would take the content outside the folder, and a
// FIFO would never answer.
std::optional<std::string> unusable_entry(const ProjectFolder& folder, const std::string& name) {
  struct stat st {};
  if (::fstatat(folder.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  if (S_ISLNK(st.st_mode)) return std::string(kOutsideProjectMemory);
  if (S_ISDIR(st.st_mode)) return files::errno_text(EISDIR);
  if (!S_ISREG(st.st_mode)) return std::string(files::kNotAFile);
  return std::nullopt;
}

// Replaces the whole content of `name` in `folder` through a temporary file, refusing a link or
// anything but a regular file of that name.
Status write_in_folder(const ProjectFolder& folder, const std::string& name, std::string_view content) {
  if (auto refused = unusable_entry(folder, name)) return fail(std::move(*refused));
  return files::save_file_at(folder.fd.get(), name, content);
}

}  // namespace

Result<fs::path> memory_root(std::string_view project_path) {
  auto root = files::canonical_project_root(project_path);
  if (!root) return fail(std::move(root.error()));
  return *root / std::string(kHiddenFolder) / std::string(kMemoryFolder);
}

Result<std::string> memory_note_file_name(std::string_view title) {
  return titled_file_name(title, kNoteSuffix, true);
}

Result<std::string> review_report_file_name(std::string_view title) {
  return titled_file_name(title, kReportSuffix, false);
}

bool is_memory_note_file_name(std::string_view name) {
  auto named = memory_note_file_name(name);
  return named && *named == name;
}

Result<fs::path> memory_note_path(std::string_view project_path, std::string_view title) {
  auto root = memory_root(project_path);
  if (!root) return root;
  auto named = memory_note_file_name(title);
  if (!named) return fail(std::move(named.error()));
  const std::string& name = *named;
  // Whatever exists of the chain must be real folders and a note that is not a link; missing
  // parts are fine here (a write creates them).
  const fs::path hidden = root->parent_path();
  const std::pair<fs::path, std::string> parts[] = {
      {hidden, std::string(kHiddenFolder)},
      {*root, fill("{}/{}", kHiddenFolder, kMemoryFolder)},
  };
  for (const auto& [part, chain] : parts) {
    struct stat st {};
    if (::lstat(part.c_str(), &st) != 0) return *root / name;
    if (S_ISLNK(st.st_mode)) return fail(linked_folder_text(chain, Kept::Notes));
  }
  struct stat st {};
  if (::lstat((*root / name).c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return fail(kOutsideProjectMemory);
  return *root / name;
}

Result<std::vector<std::string>> list_memory_note_names(std::string_view project_path, std::string_view query) {
  auto folder = open_project_folder(project_path, {kHiddenFolder, kMemoryFolder}, true, Kept::Notes);
  if (!folder) return fail(std::move(folder.error()));
  int own = ::dup(folder->fd.get());
  if (own < 0) return fail(files::errno_text(errno));
  DIR* dir = ::fdopendir(own);
  if (dir == nullptr) {
    int err = errno;
    ::close(own);
    return fail(files::errno_text(err));
  }
  const LowerCase lower;
  const auto wanted = lower(query);
  std::vector<std::string> names;
  Status read_error;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) read_error = fail(files::errno_text(errno));
      break;
    }
    std::string_view name(entry->d_name);
    // Only names a title reaches: anything else would be listed and then open another file.
    if (!is_memory_note_file_name(name)) continue;
    if (!wanted.empty()) {
      const auto hay = lower(name);
      if (std::search(hay.begin(), hay.end(), wanted.begin(), wanted.end()) == hay.end()) continue;
    }
    names.emplace_back(name);
  }
  ::closedir(dir);
  if (!read_error) return fail(std::move(read_error.error()));
  std::sort(names.begin(), names.end());
  return names;
}

Result<std::string> read_memory_note_text(std::string_view project_path, std::string_view title) {
  auto folder = open_project_folder(project_path, {kHiddenFolder, kMemoryFolder}, false, Kept::Notes);
  if (!folder) return fail(std::move(folder.error()));
  auto named = memory_note_file_name(title);
  if (!named) return fail(std::move(named.error()));
  const std::string& name = *named;
  if (auto refused = unusable_entry(*folder, name)) return fail(std::move(*refused));
  auto text = files::read_regular_file(folder->fd.get(), name.c_str(), files::kProjectFileLimit, O_NOFOLLOW);
  if (!text) return text;
  if (!is_valid_utf8(*text)) return fail(files::kNotUtf8);
  return text;
}

Result<std::string> write_memory_note_text(std::string_view project_path, std::string_view title,
                                           std::string_view content) {
  // Checked before anything is created, so a refused note leaves no folders behind.
  auto path = memory_note_path(project_path, title);
  if (!path) return fail(std::move(path.error()));
  auto folder = open_project_folder(project_path, {kHiddenFolder, kMemoryFolder}, true, Kept::Notes);
  if (!folder) return fail(std::move(folder.error()));
  const std::string name = path->filename().native();
  if (auto written = write_in_folder(*folder, name, content); !written) return fail(std::move(written.error()));
  return name;
}

Result<std::string> write_review_report(std::string_view project_path, std::string_view title,
                                        std::string_view content) {
  if (auto root = files::canonical_project_root(project_path); !root) return fail(std::move(root.error()));
  // Checked before anything is created, so a refused title leaves no folders behind.
  auto named = review_report_file_name(title);
  if (!named) return fail(std::move(named.error()));
  const std::string& name = *named;
  auto folder = open_project_folder(project_path, {kHiddenFolder, kMissionsFolder}, true, Kept::Reports);
  if (!folder) return fail(std::move(folder.error()));
  if (auto written = write_in_folder(*folder, name, content); !written) return fail(std::move(written.error()));
  return files::path_to_text(folder->path / name);
}

}  // namespace tandrel::notes

namespace tandrel::notes {

Status write_note_file(const fs::path& base, std::string_view file_name, std::string_view content) {
  auto folder = open_folder_chain(base, {kHiddenFolder, kMemoryFolder}, false, Kept::Notes);
  if (!folder) return fail(std::move(folder.error()));
  return write_in_folder(*folder, std::string(file_name), content);
}

}  // namespace tandrel::notes
