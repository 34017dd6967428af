#include "files/file_io.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <system_error>

#include "files/project_root.h"
#include "lib/fill.h"

namespace tandrel::files {

namespace {

// Keeps the temporary name within NAME_MAX however long the saved name is.
constexpr std::size_t kTempNameStemBytes = 64;

// A name no other writer picks, beside the saved file so that the rename stays inside one folder
// (and one file system). Dot-led, so file listings of the folder skip it.
std::string temporary_name(std::string_view name) {
  unsigned long long nonce = 0;
  if (getrandom(&nonce, sizeof nonce, 0) != static_cast<ssize_t>(sizeof nonce)) {
    nonce = static_cast<unsigned long long>(::getpid()) * 0x9E3779B97F4A7C15ull ^
            static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(&nonce));
  }
  return fill(".{}.{}.tmp", name.substr(0, kTempNameStemBytes), std::to_string(nonce));
}

// How long an in-place save waits for another save of the same file to finish. Saves of ours
// hold the lock only while they write; a program that keeps it longer makes the save fail
// rather than hold a worker of the blocking pool.
constexpr auto kInPlaceLockWait = std::chrono::seconds(10);
constexpr auto kInPlaceLockRetry = std::chrono::milliseconds(5);

// Takes the file's exclusive lock (flock: per open file, so it orders the saves of this process
// as well as those of other programs that lock).
Status lock_for_saving(int fd) {
  const auto deadline = std::chrono::steady_clock::now() + kInPlaceLockWait;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return {};
    const int err = errno;
    if (err == EINTR) continue;
    // File systems without flock support (some network mounts) leave only the unlocked write.
    if (err == ENOLCK || err == EOPNOTSUPP || err == ENOSYS) return {};
    if (err != EWOULDBLOCK) return fail(errno_text(err));
    if (std::chrono::steady_clock::now() >= deadline) return fail("The file is being saved by another program");
    std::this_thread::sleep_for(kInPlaceLockRetry);
  }
}

// Writes in place, keeping the file's identity: the space is reserved first, so a full disk
// fails before a byte of the old content is touched. Saves of one file take turns under its
// lock, each writing its whole content and then cutting the file to that length, so the file
// always ends as one save's content, never a mix.
Status overwrite_in_place(int dir_fd, const std::string& name, std::string_view content) {
  UniqueFd fd(::openat(dir_fd, name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) return fail(errno_text(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(errno_text(errno));
  if (!S_ISREG(st.st_mode)) return fail(kNotAFile);
  if (auto locked = lock_for_saving(fd.get()); !locked) return locked;
  if (!content.empty()) {
    const int reserved = ::posix_fallocate(fd.get(), 0, static_cast<off_t>(content.size()));
    // File systems without allocation support answer EOPNOTSUPP or EINVAL; there the write
    // itself is the only check left.
    if (reserved != 0 && reserved != EOPNOTSUPP && reserved != EINVAL) return fail(errno_text(reserved));
  }
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::pwrite(fd.get(), content.data() + done, content.size() - done, static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::ftruncate(fd.get(), static_cast<off_t>(content.size())) != 0) return fail(errno_text(errno));
  if (::fsync(fd.get()) != 0) return fail(errno_text(errno));
  return {};
}

}  // namespace

std::string errno_text(int err) { return files::os_error_text(std::error_code(err, std::generic_category())); }

std::string too_large_text(std::size_t limit) {
  return fill("The file is too large to open (more than {} MiB)", std::to_string(limit >> 20));
}

Result<std::string> read_regular_file(int dir_fd, const char* name, std::size_t limit, int open_flags) {
  UniqueFd fd(::openat(dir_fd, name, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | open_flags));
  if (!fd) return fail(errno_text(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(errno_text(errno));
  if (!S_ISREG(st.st_mode)) return fail(kNotAFile);
  if (st.st_size < 0 || static_cast<std::size_t>(st.st_size) > limit) return fail(too_large_text(limit));
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[65536];
  // The size can change under us (a growing log, a file of /proc): the limit holds for what is
  // actually read, not only for what fstat said.
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text(errno));
    }
    if (got == 0) return out;
    if (out.size() + static_cast<std::size_t>(got) > limit) return fail(too_large_text(limit));
    out.append(buffer, static_cast<std::size_t>(got));
  }
}

Result<std::string> read_all(int fd) {
  std::string out;
  char buffer[65536];
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text(errno));
    }
    if (got == 0) return out;
    out.append(buffer, static_cast<std::size_t>(got));
  }
}

Status write_all(int fd, std::string_view content) {
  while (!content.empty()) {
    ssize_t put = ::write(fd, content.data(), content.size());
    if (put < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text(errno));
    }
    content.remove_prefix(static_cast<std::size_t>(put));
  }
  return {};
}

Status save_file_at(int dir_fd, std::string_view name_text, std::string_view content) {
  // What could not be opened again is not saved either.
  if (content.size() > kProjectFileLimit) return fail(too_large_text(kProjectFileLimit));
  const std::string name(name_text);
  struct stat old {};
  const bool replacing = ::fstatat(dir_fd, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode);
  if (replacing && old.st_nlink > 1) return overwrite_in_place(dir_fd, name, content);

  const std::string temp = temporary_name(name);
  UniqueFd fd(::openat(dir_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0666));
  if (!fd) {
    const int err = errno;
    if (replacing && (err == EACCES || err == EPERM)) return overwrite_in_place(dir_fd, name, content);
    return fail(errno_text(err));
  }
  Status done = write_all(fd.get(), content);
  if (done && replacing) {
    if (::fchmod(fd.get(), old.st_mode & 07777) != 0) done = fail(errno_text(errno));
    // Only a privileged process can give the file back to another owner; for anyone else the
    // file is theirs already.
    if (done && (old.st_uid != ::geteuid() || old.st_gid != ::getegid())) {
      (void)::fchown(fd.get(), old.st_uid, old.st_gid);
    }
  }
  if (done && ::fsync(fd.get()) != 0) done = fail(errno_text(errno));
  fd.reset();
  if (done && ::renameat(dir_fd, temp.c_str(), dir_fd, name.c_str()) != 0) done = fail(errno_text(errno));
  if (!done) {
    ::unlinkat(dir_fd, temp.c_str(), 0);
    return done;
  }
  // The rename itself reaches the disk with the folder; a failure here changes nothing the
  // caller could act on.
  (void)::fsync(dir_fd);
  return {};
}

}  // namespace tandrel::files
