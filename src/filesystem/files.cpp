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
#include <deque>
#include <optional>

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

// A folder waiting to be listed: its path below the listed folder, as names, and its level.
struct Pending {
  std::vector<std::string> names;
  int level;
};

// Opens the folder `names` below `root`, one real folder inside the other (no link followed on
// the way, even one put in place after the folder was queued).
UniqueFd open_below(int root, const std::vector<std::string>& names) {
  UniqueFd at(::dup(root));
  for (const auto& name : names) {
    if (!at) break;
    at = UniqueFd(::openat(at.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  return at;
}

std::string joined(const std::vector<std::string>& names, std::string_view last) {
  std::string out;
  for (const auto& name : names) out.append(name).push_back('/');
  out.append(last);
  return out;
}

// Lists breadth first, so a listing cut at its limit keeps the files nearest the root (the
// manifests and top-level sources a user looks for first) rather than one deep corner. Names
// are kept exactly as they are; a name that is not UTF-8 cannot travel in the reply as itself,
// and any stand-in would open another file or none, so it is left out with everything below it.
void walk(int root, std::size_t stop_after, std::vector<std::string>& files) {
  std::deque<Pending> queue;
  queue.push_back({{}, 1});
  while (!queue.empty() && files.size() <= stop_after) {
    Pending folder = std::move(queue.front());
    queue.pop_front();
    UniqueFd fd = open_below(root, folder.names);
    if (!fd) continue;
    DirStream dir(::fdopendir(fd.get()));
    if (dir.get() == nullptr) continue;
    const int dir_fd = fd.release();  // now owned by the stream
    while (files.size() <= stop_after) {
      const dirent* entry = ::readdir(dir.get());
      if (entry == nullptr) break;  // the end, or an unreadable rest: both end this folder
      const char* name = entry->d_name;
      if (is_dot_or_dotdot(name) || is_walk_skipped_name(name) || !is_valid_utf8(name)) continue;
      switch (entry_type(dir_fd, entry)) {
        case DT_REG:
          files.push_back(joined(folder.names, name));
          break;
        case DT_DIR:
          if (folder.level < kListFilesDepth) {
            Pending child{folder.names, folder.level + 1};
            child.names.emplace_back(name);
            queue.push_back(std::move(child));
          }
          break;
        default:
          break;  // links, special files and entries that vanished
      }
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

// Removes the entries of the open folder that are not folders, links included (never
// followed), up to its first folder; the name of that folder, or nothing once the folder is
// empty. Passes repeat until one sees nothing, since a listing that is changed while it is read
// may miss entries.
Result<std::optional<std::string>> remove_files_until_folder(int dir_fd) {
  for (;;) {
    int own = ::dup(dir_fd);
    if (own < 0) return fail(errno_text(errno));
    DirStream dir(::fdopendir(own));
    if (dir.get() == nullptr) {
      int err = errno;
      ::close(own);
      return fail(errno_text(err));
    }
    ::rewinddir(dir.get());  // the duplicate shares the position of earlier reads
    bool saw_any = false;
    for (;;) {
      errno = 0;
      const dirent* entry = ::readdir(dir.get());
      if (entry == nullptr) {
        if (errno != 0) return fail(errno_text(errno));
        break;
      }
      const char* name = entry->d_name;
      if (is_dot_or_dotdot(name)) continue;
      saw_any = true;
      if (entry_type(dir_fd, entry) == DT_DIR) return std::optional<std::string>(name);
      if (::unlinkat(dir_fd, name, 0) != 0 && errno != ENOENT) return fail(errno_text(errno));
    }
    if (!saw_any) return std::optional<std::string>();
  }
}

bool same_folder(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Removes everything inside the open folder `top`, links and all, without following any link.
// However deep the tree, it holds at most three descriptors: it goes down one folder at a time,
// and back up through "..", checked to be the folder it came from (a tree moved meanwhile ends
// the delete rather than let it continue somewhere else).
Status empty_folder(int top) {
  struct Level {
    std::string name;   // the folder's name in its parent
    struct stat parent; // the parent's identity, checked on the way back up
  };
  std::vector<Level> down;
  UniqueFd here(::dup(top));
  if (!here) return fail(errno_text(errno));
  for (;;) {
    auto next = remove_files_until_folder(here.get());
    if (!next) return fail(std::move(next.error()));
    if (!*next) {
      if (down.empty()) return {};
      UniqueFd parent(::openat(here.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (!parent) return fail(errno_text(errno));
      struct stat st {};
      if (::fstat(parent.get(), &st) != 0) return fail(errno_text(errno));
      if (!same_folder(st, down.back().parent)) return fail(errno_text(ENOENT));
      here = std::move(parent);
      if (::unlinkat(here.get(), down.back().name.c_str(), AT_REMOVEDIR) != 0) return fail(errno_text(errno));
      down.pop_back();
      continue;
    }
    const std::string& name = **next;
    struct stat self {};
    if (::fstat(here.get(), &self) != 0) return fail(errno_text(errno));
    UniqueFd child(::openat(here.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!child) return fail(errno_text(errno));
    down.push_back({name, self});
    here = std::move(child);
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
  std::vector<std::string> files;
  if (is_walk_skipped_name(last_component(folder.native()))) return files;
  // The listed folder itself may be a link (it counts by its target); nothing below it is followed.
  UniqueFd root(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) return files;
  walk(root.get(), stop_after, files);
  return files;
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
