/*
 * Writes inside a project through folder descriptors, so each step is resolved relative to an
 * opened parent rather than by path. open_folder opens the root; open_child_folder creates and
 * opens each child, refusing links; the file calls then work by name inside a Folder. Errors use
 * the system's text from errno_text, or the link refusal built by link_refusal. Each Folder keeps
 * its path only for messages.
 */
#include "files/link_safe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "files/file_io.h"
#include "files/project_root.h"
#include "lib/fill.h"

namespace tandrel::files {

namespace fs = std::filesystem;

namespace {

std::string link_refusal(const fs::path& path) {
  return fill("{} is a symbolic link; Tandrel does not write through links", files::path_to_text(path));
}

}  // namespace

Result<Folder> open_folder(const fs::path& path) {
  // No O_NOFOLLOW here: the root is expected to be canonical already, so a link in it has been
  // resolved.
  OwnedFd fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return fail(errno_text(errno));
  return Folder{std::move(fd), path};
}

Result<Folder> open_child_folder(const Folder& parent, std::string_view name) {
  const std::string child(name);
  const fs::path path = parent.path / child;
  // An existing entry is not an error at this point; the lstat below decides whether it is usable.
  if (mkdirat(parent.fd.get(), child.c_str(), 0777) != 0 && errno != EEXIST) return fail(errno_text(errno));
  struct stat st {};
  if (fstatat(parent.fd.get(), child.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(errno_text(errno));
  if (S_ISLNK(st.st_mode)) return fail(link_refusal(path));
  // What creating anything inside it would report.
  if (!S_ISDIR(st.st_mode)) return fail(errno_text(ENOTDIR));
  // O_NOFOLLOW closes the gap between the check and the open.
  OwnedFd fd(openat(parent.fd.get(), child.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // ELOOP from O_NOFOLLOW means a link took the folder's place after the check, so it gets the
  // same refusal.
  if (!fd) return fail(errno == ELOOP ? link_refusal(path) : errno_text(errno));
  return Folder{std::move(fd), path};
}

Status ensure_child_folder(const Folder& parent, std::string_view name) {
  const std::string child(name);
  if (mkdirat(parent.fd.get(), child.c_str(), 0777) == 0) return {};
  if (errno != EEXIST) return fail(errno_text(errno));
  struct stat st {};
  // Unlike open_child_folder this stat follows links, so a link to a folder passes; any other
  // existing entry reports EEXIST.
  if (fstatat(parent.fd.get(), child.c_str(), &st, 0) != 0 || !S_ISDIR(st.st_mode)) return fail(errno_text(EEXIST));
  return {};
}

Status replace_file(const Folder& parent, std::string_view name, std::string_view content) {
  return save_file_at(parent.fd.get(), name, content);
}

Result<bool> create_file_once(const Folder& parent, std::string_view name, std::string_view content) {
  const std::string file(name);
  // O_EXCL with O_NOFOLLOW fails with EEXIST on a dangling link too, so such a link is left
  // untouched and false is returned.
  OwnedFd fd(openat(parent.fd.get(), file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd) {
    if (errno == EEXIST) return false;
    return fail(errno_text(errno));
  }
  auto written = write_all(fd.get(), content);
  fd.reset();
  if (!written) {
    // A half-written file would count as the user's own from now on.
    unlinkat(parent.fd.get(), file.c_str(), 0);
    return fail(std::move(written.error()));
  }
  return true;
}

bool has_entry(const Folder& parent, std::string_view name) {
  struct stat st {};
  return fstatat(parent.fd.get(), std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

Status remove_entry(const Folder& parent, std::string_view name) {
  const std::string entry(name);
  // A missing entry counts as removed; a folder makes unlinkat fail with EISDIR and is retried as
  // rmdir, which fails for a non-empty one.
  if (unlinkat(parent.fd.get(), entry.c_str(), 0) == 0 || errno == ENOENT) return {};
  if (errno == EISDIR && unlinkat(parent.fd.get(), entry.c_str(), AT_REMOVEDIR) == 0) return {};
  return fail(errno_text(errno));
}

}  // namespace tandrel::files
