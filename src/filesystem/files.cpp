#include "filesystem/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>

#include "filesystem/file_io.h"
#include "lib/utf8.h"

namespace tandrel::filesystem {

namespace {

constexpr const char* kNotADirectory = "Path is not a directory";
// Links followed by a save before it gives up, as the kernel does for a path.
constexpr int kMaxLinkHops = 40;

// Owns a DIR stream (and with it the descriptor it was opened from).
class DirStream {
 public:
  explicit DirStream(DIR* dir) : dir_(dir) {}
  ~DirStream() {
    if (dir_ != nullptr) ::closedir(dir_);
  }
  DirStream(const DirStream&) = delete;
  DirStream& operator=(const DirStream&) = delete;
  DIR* get() const { return dir_; }

 private:
  DIR* dir_;
};

// Opens `name` in `parent` as a folder stream without following a link there.
DIR* open_child_dir(int parent, const char* name) {
  int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return nullptr;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) ::close(fd);
  return dir;
}

// The entry's own type (links not followed); DT_UNKNOWN when it cannot be found.
unsigned char entry_type(int dir_fd, const dirent* entry) {
  if (entry->d_type != DT_UNKNOWN) return entry->d_type;
  struct stat st {};
  if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return DT_UNKNOWN;
  if (S_ISREG(st.st_mode)) return DT_REG;
  if (S_ISDIR(st.st_mode)) return DT_DIR;
  return DT_UNKNOWN;
}

bool is_dot_or_dotdot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

struct Listing {
  std::vector<std::string> files;
  std::size_t stop_after;
  std::string relative;  // "/"-joined raw names of the folder being walked, with a trailing "/"

  bool full() const { return files.size() > stop_after; }

  void add(std::string_view name) {
    std::string text = to_valid_utf8(relative + std::string(name));
    std::replace(text.begin(), text.end(), '\\', '/');
    files.push_back(std::move(text));
  }
};

// Walks one folder whose entries sit at `level`; returns early once the listing is full.
void walk(DIR* dir, int level, Listing& listing) {
  const int fd = ::dirfd(dir);
  while (!listing.full()) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) return;  // the end, or an unreadable rest: both end this folder
    const char* name = entry->d_name;
    if (is_dot_or_dotdot(name) || is_walk_skipped_name(name)) continue;
    switch (entry_type(fd, entry)) {
      case DT_REG:
        listing.add(name);
        break;
      case DT_DIR: {
        if (level >= kListFilesDepth) break;
        DirStream child(open_child_dir(fd, name));
        if (child.get() == nullptr) break;
        const std::size_t keep = listing.relative.size();
        listing.relative.append(name).push_back('/');
        walk(child.get(), level + 1, listing);
        listing.relative.resize(keep);
        break;
      }
      default:
        break;  // links, special files and entries that vanished
    }
  }
}

// The last named component of the path as written ("a/node_modules/" and "a/node_modules/."
// both give "node_modules").
std::string_view last_component(std::string_view path) {
  for (;;) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    if (path.size() >= 2 && path.substr(path.size() - 2) == "/.") {
      path.remove_suffix(2);
      continue;
    }
    break;
  }
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The path without trailing "/" and "/." ("a/link/", "a/link/." and "a/link//./" give
// "a/link"); "/" stays "/".
std::string entry_spelling(std::string_view path) {
  for (;;) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    if (path.size() >= 2 && path.substr(path.size() - 2) == "/.") {
      path.remove_suffix(1);  // the slash left goes with the next round ("/." becomes "/")
      continue;
    }
    return std::string(path);
  }
}

// Removes everything inside the open folder `dir`, links and all, without following any link.
Status empty_folder(int dir_fd) {
  int own = ::dup(dir_fd);
  if (own < 0) return fail(errno_text(errno));
  DirStream dir(::fdopendir(own));
  if (dir.get() == nullptr) {
    int err = errno;
    ::close(own);
    return fail(errno_text(err));
  }
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return fail(errno_text(errno));
      return {};
    }
    const char* name = entry->d_name;
    if (is_dot_or_dotdot(name)) continue;
    if (entry_type(dir_fd, entry) == DT_DIR) {
      UniqueFd child(::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!child) return fail(errno_text(errno));
      if (auto emptied = empty_folder(child.get()); !emptied) return emptied;
      if (::unlinkat(dir_fd, name, AT_REMOVEDIR) != 0) return fail(errno_text(errno));
    } else if (::unlinkat(dir_fd, name, 0) != 0) {
      return fail(errno_text(errno));
    }
  }
}

}  // namespace

bool is_walk_skipped_name(std::string_view name) {
  static constexpr std::array<std::string_view, 9> kSkipped = {
      ".git", "dist", "build", ".next", ".nuxt", "target", "vendor", "coverage", "node_modules"};
  return std::find(kSkipped.begin(), kSkipped.end(), name) != kSkipped.end();
}

Result<std::vector<std::string>> list_files_under(const std::filesystem::path& folder, std::size_t stop_after) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail(kNotADirectory);
  Listing listing{{}, stop_after, {}};
  if (is_walk_skipped_name(last_component(folder.native()))) return listing.files;
  // The listed folder itself may be a link (it counts by its target); nothing below it is followed.
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return listing.files;
  DirStream root(::fdopendir(fd));
  if (root.get() == nullptr) {
    ::close(fd);
    return listing.files;
  }
  walk(root.get(), 1, listing);
  return listing.files;
}

Result<std::string> read_text_file(const std::filesystem::path& path) {
  // Looked up first so that a missing file or a folder answers as it always has; the read itself
  // checks again on the opened descriptor.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(errno_text(errno));
  if (!S_ISREG(st.st_mode)) return fail(kNotAFile);
  auto content = read_regular_file(AT_FDCWD, path.c_str());
  if (!content) return content;
  if (!is_valid_utf8(*content)) return fail(kNotUtf8);
  return content;
}

namespace {

// Where a save lands: the path itself, or, through any chain of links, the file the last one
// names (created there when missing), so that the links stay links.
Result<std::filesystem::path> save_target(const std::filesystem::path& path) {
  std::filesystem::path target = path;
  for (int hops = 0;; ++hops) {
    struct stat st {};
    if (::lstat(target.c_str(), &st) != 0) {
      if (errno == ENOENT) return target;  // a new file (or the missing target of a link)
      return fail(errno_text(errno));
    }
    if (!S_ISLNK(st.st_mode)) return target;
    if (hops >= kMaxLinkHops) return fail(errno_text(ELOOP));
    std::string link(PATH_MAX, '\0');
    const ssize_t n = ::readlink(target.c_str(), link.data(), link.size());
    if (n < 0) return fail(errno_text(errno));
    if (static_cast<std::size_t>(n) >= link.size()) return fail(errno_text(ENAMETOOLONG));
    link.resize(static_cast<std::size_t>(n));
    const std::filesystem::path next(link);
    target = next.is_absolute() ? next : target.parent_path() / next;
  }
}

}  // namespace

Status write_text_file(const std::filesystem::path& path, std::string_view content) {
  if (path.empty()) return fail(errno_text(ENOENT));
  auto target = save_target(path);
  if (!target) return fail(std::move(target.error()));
  const std::string name = target->filename().native();
  // "folder/" names no file: what creating it would answer.
  if (name.empty() || name == "." || name == "..") return fail(errno_text(EISDIR));
  const std::filesystem::path parent = target->parent_path().empty() ? std::filesystem::path(".") : target->parent_path();
  UniqueFd folder(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return fail(errno_text(errno));
  struct stat st {};
  if (::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
    // Never replaced by a save: a folder, a FIFO (whose reader the save would never reach), a
    // device or a socket.
    return fail(S_ISDIR(st.st_mode) ? errno_text(EISDIR) : std::string(kNotAFile));
  }
  return save_file_at(folder.get(), name, content);
}

Status create_empty_file(const std::filesystem::path& path) {
  // Exclusive: a file already there keeps its content.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666));
  if (!fd) return fail(errno_text(errno));
  return {};
}

Status create_folder_tree(const std::filesystem::path& path) {
  std::string folder = path.native();
  if (folder.empty()) return {};
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  if (::mkdir(folder.c_str(), 0777) == 0) return {};
  int err = errno;
  if (err == ENOENT) {
    const auto slash = folder.rfind('/');
    if (slash != std::string::npos) {
      const std::string parent = slash == 0 ? std::string("/") : folder.substr(0, slash);
      if (auto made = create_folder_tree(parent); !made) return made;
      if (::mkdir(folder.c_str(), 0777) == 0) return {};
      err = errno;
    }
  }
  // Another creator may have won the race, or the folder was there all along.
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return fail(errno_text(err));
}

Status rename_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  int err = errno;
  if (err != EINVAL) return fail(errno_text(err));
  // Some file systems do not offer the exclusive rename. There the check and the rename are two
  // steps, which is the best they allow.
  struct stat st {};
  if (::lstat(to.c_str(), &st) == 0) return fail(errno_text(EEXIST));
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(errno_text(errno));
  return {};
}

Status delete_path_entry(const std::filesystem::path& path) {
  struct stat target {};
  if (::stat(path.c_str(), &target) != 0) return fail(errno_text(errno));
  // The entry itself, however it was spelled: "link/" and "link/." make every lookup follow the
  // link, and would empty the folder it points to.
  const std::string entry = entry_spelling(path.native());
  const std::string_view last = last_component(entry);
  if (last == "." || last == "..") return fail(errno_text(EINVAL));
  if (entry == "/") return fail(errno_text(EBUSY));
  struct stat own {};
  if (::lstat(entry.c_str(), &own) != 0) return fail(errno_text(errno));
  if (S_ISDIR(own.st_mode)) {
    UniqueFd dir(::open(entry.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) return fail(errno_text(errno));
    if (auto emptied = empty_folder(dir.get()); !emptied) return emptied;
    if (::rmdir(entry.c_str()) != 0) return fail(errno_text(errno));
    return {};
  }
  // A file, or a link (to a file or a folder): unlink removes the entry itself.
  if (::unlink(entry.c_str()) != 0) return fail(errno_text(errno));
  return {};
}

}  // namespace tandrel::filesystem
