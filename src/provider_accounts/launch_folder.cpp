#include "provider_accounts/launch_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>

#include "files/file_io.h"
#include "files/project_root.h"
#include "lib/fill.h"
#include "lib/ids.h"
#include "lib/unique_fd.h"
#include "provider_accounts/account_env.h"

namespace tandrel::provider_accounts {
namespace {

using files::errno_text;
using files::path_to_text;

constexpr std::string_view kLockSuffix = ".lock";

// A fresh id can lose a race with a starting instance that sweeps the lock file away between
// its creation and its lock; a new id is tried then, a few times.
constexpr int kLockAttempts = 3;

// This process's own folder: the one piece of state the clean-up at exit needs, set once on
// the first launch and cleared at exit.
struct InstanceFolder {
  std::mutex mutex;
  UniqueFd lock;
  std::filesystem::path dir;
  std::filesystem::path lock_file;
};

InstanceFolder& instance() {
  static InstanceFolder folder;
  return folder;
}

// Removes the entries of `dir` that are files or links (launch files, never folders) and then
// the folder itself; a folder already gone is fine.
void remove_folder_of_files(const std::filesystem::path& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return;
  DIR* d = ::fdopendir(fd.get());
  if (d == nullptr) return;
  fd.release();
  while (const dirent* entry = ::readdir(d)) {
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    ::unlinkat(::dirfd(d), entry->d_name, 0);
  }
  ::closedir(d);
  ::rmdir(dir.c_str());
}

// The lock file of `id` in `private_dir`, created and locked; fails when the name was taken or
// swept away before the lock held.
Result<UniqueFd> take_lock(const std::filesystem::path& lock_file) {
  UniqueFd fd(::open(lock_file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return fail(fill("Could not create {}: {}", path_to_text(lock_file), errno_text(errno)));
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return fail(fill("Could not lock {}: {}", path_to_text(lock_file), errno_text(errno)));
  struct stat held {};
  struct stat named {};
  if (::fstat(fd.get(), &held) != 0 || ::lstat(lock_file.c_str(), &named) != 0 || held.st_ino != named.st_ino ||
      held.st_dev != named.st_dev) {
    return fail(fill("The lock file {} was removed while it was taken", path_to_text(lock_file)));
  }
  return fd;
}

}  // namespace

Result<std::filesystem::path> instance_launch_dir(const std::filesystem::path& private_dir) {
  auto& folder = instance();
  std::lock_guard hold(folder.mutex);
  if (folder.lock) return folder.dir;
  std::string last_error;
  for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
    const std::string id = new_uuid();
    const std::filesystem::path lock_file = private_dir / (id + std::string(kLockSuffix));
    auto lock = take_lock(lock_file);
    if (!lock) {
      last_error = std::move(lock.error());
      continue;
    }
    const std::filesystem::path dir = private_dir / id;
    if (::mkdir(dir.c_str(), 0700) != 0) {
      const int err = errno;
      ::unlink(lock_file.c_str());
      return fail(fill("Could not create the private folder {}: {}", path_to_text(dir), errno_text(err)));
    }
    // The folder must not depend on the umask either.
    ::chmod(dir.c_str(), 0700);
    folder.lock = std::move(*lock);
    folder.dir = dir;
    folder.lock_file = lock_file;
    return dir;
  }
  return fail(std::move(last_error));
}

void remove_instance_launch_files() {
  auto& folder = instance();
  // Called at exit, possibly while a launch is being prepared: the lock is not waited for there,
  // since a process that ends needs no new folder.
  std::unique_lock hold(folder.mutex, std::try_to_lock);
  if (!folder.lock) return;
  remove_folder_of_files(folder.dir);
  ::unlink(folder.lock_file.c_str());
  folder.lock.reset();
}

void remove_orphaned_launch_files() {
  // Nothing to clean where no launch was ever prepared; and a start must not create the folder.
  struct stat there {};
  if (::lstat(private_env_dir_path().c_str(), &there) != 0) return;
  auto dir = private_env_dir();
  if (!dir) return;
  delete_stale_launch_files(*dir);
  UniqueFd fd(::open(dir->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return;
  DIR* d = ::fdopendir(fd.get());
  if (d == nullptr) return;
  fd.release();
  while (const dirent* entry = ::readdir(d)) {
    const std::string name(entry->d_name);
    if (name == "." || name == "..") continue;
    if (name.ends_with(kLockSuffix)) {
      const std::string id = name.substr(0, name.size() - kLockSuffix.size());
      UniqueFd lock(::openat(::dirfd(d), name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
      // Held: its instance runs. Taken here: its instance is gone, and so are its launches.
      if (!lock || ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) continue;
      if (!id.empty()) remove_folder_of_files(*dir / id);
      ::unlinkat(::dirfd(d), name.c_str(), 0);
      continue;
    }
    // A folder whose lock file is gone belongs to no instance (its owner's lock went first).
    struct stat st {};
    if (::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
    struct stat lock_st {};
    if (::fstatat(::dirfd(d), (name + std::string(kLockSuffix)).c_str(), &lock_st, AT_SYMLINK_NOFOLLOW) != 0 &&
        errno == ENOENT) {
      remove_folder_of_files(*dir / name);
    }
  }
  ::closedir(d);
}

}  // namespace tandrel::provider_accounts
