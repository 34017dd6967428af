// Private launch files for provider-account environments.
#include "provider_accounts/account_env.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <system_error>
#include <ctime>

#include "files/project_root.h"
#include "lib/fill.h"
#include "lib/ids.h"
#include "lib/unique_fd.h"
#include "platform/platform.h"

namespace tandrel::provider_accounts {
namespace {

using files::os_error_text;
using files::path_to_text;

using Fd = tandrel::UniqueFd;

std::string errno_text(int err) { return os_error_text(std::error_code(err, std::generic_category())); }

bool is_blank(const std::string& text) {
  return text.find_first_not_of(" \t\r\n\v\f") == std::string::npos;
}

// Each name is a fresh id with the ".env" suffix, the suffix the stale-file sweep looks for.
std::string new_file_name() { return new_uuid() + ".env"; }

// Refuses a folder that another user could reach or swap; tightens one of ours left too open.
Status check_private_dir(const std::filesystem::path& dir) {
  // An existing entry is accepted here; the lstat below then decides whether it is a usable
  // folder.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(fill("Could not create the private folder {}: {}", path_to_text(dir), errno_text(errno)));
  }
  struct stat st {};
  // lstat reports a symbolic link as itself, so a link to a folder fails the S_ISDIR check rather
  // than being followed.
  if (::lstat(dir.c_str(), &st) != 0) return fail(fill("Could not inspect {}: {}", path_to_text(dir), errno_text(errno)));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) {
    return fail(fill("The private folder {} is not a folder of this user", path_to_text(dir)));
  }
  // Any group or other bit triggers a chmod. For example, 0755 & 077 = 055, which is non-zero, so
  // the mode is reset to 0700.
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    return fail(fill("Could not make {} private: {}", path_to_text(dir), errno_text(errno)));
  }
  return {};
}

}  // namespace

Status check_launch_variable(const std::string& name, const std::string& value) {
  if (name.empty() || name.find('=') != std::string::npos || name.find('\0') != std::string::npos) {
    return fail(fill("Environment variable name is not valid: {}", name));
  }
  if (value.find('\0') != std::string::npos) return fail(fill("The value of {} holds a NUL character", name));
  return {};
}

Result<EnvVars> launch_variables(const Json& env) {
  EnvVars vars;
  // An env that is not an object gives an empty list, not an error.
  if (!env.is_object()) return vars;
  for (const auto& [name, value] : env.items()) {
    if (!value.is_string()) continue;
    const std::string& text = value.get_ref<const std::string&>();
    // Blank values are skipped before the name is checked, so a bad name with a blank value is
    // dropped without failing.
    if (is_blank(text)) continue;
    // The first unusable variable fails the whole call; no partial list is returned.
    if (auto usable = check_launch_variable(name, text); !usable) return fail(std::move(usable.error()));
    vars.emplace_back(name, text);
  }
  return vars;
}

void delete_stale_launch_files(const std::filesystem::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  // A missing or unreadable folder means there is nothing to delete.
  if (!d) return;
  const std::time_t now = std::time(nullptr);
  while (dirent* entry = ::readdir(d)) {
    std::string name = entry->d_name;
    // Only 40-character names ending in ".env" are considered; other entries in the folder are
    // left alone.
    if (name.size() != 40 || !name.ends_with(".env")) continue;
    struct stat st {};
    if (::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // fstatat with AT_SYMLINK_NOFOLLOW judges a link as itself, so only regular files are removed.
    // Age is read from mtime. A file changed 121 s ago is deleted (121 > 120), while one changed
    // exactly 120 s ago stays. Failed unlinks are ignored.
    if (S_ISREG(st.st_mode) && now - st.st_mtime > kEnvFileLifetimeSeconds) ::unlinkat(::dirfd(d), name.c_str(), 0);
  }
  ::closedir(d);
}

std::filesystem::path private_env_dir_path() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // The runtime folder is used only if it is absolute, an existing folder owned by this user, and
  // has no group or other bits. stat follows links here.
  if (runtime && *runtime == '/') {
    std::filesystem::path base(runtime);
    struct stat st {};
    if (::stat(base.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0) {
      return base / "tandrel";
    }
  }
  return fill("/tmp/tandrel-{}", ::getuid());
}

Result<std::filesystem::path> private_env_dir() {
  std::filesystem::path dir = private_env_dir_path();
  if (auto ok = check_private_dir(dir); !ok) return std::unexpected(ok.error());
  return dir;
}

Result<std::filesystem::path> write_env_file(const std::filesystem::path& dir, const EnvVars& vars) {
  // Old launch files in the same folder are swept before each new one is written.
  delete_stale_launch_files(dir);
  std::string content;
  for (const auto& [name, value] : vars) {
    content += name;
    content += '=';
    content += value;
    // Every record ends with NUL, the last one included; an empty list writes an empty file.
    content += '\0';
  }
  std::filesystem::path file = dir / new_file_name();
  // O_EXCL and O_NOFOLLOW make the open fail rather than reuse an existing name or follow a link.
  // O_CLOEXEC keeps the descriptor out of child processes.
  Fd out(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.get() < 0) return fail(fill("Could not create {}: {}", path_to_text(file), errno_text(errno)));
  // The mode must not depend on the umask.
  if (::fchmod(out.get(), 0600) != 0) {
    // errno is saved first because unlink can overwrite it.
    int err = errno;
    ::unlink(file.c_str());
    return fail(fill("Could not protect {}: {}", path_to_text(file), errno_text(err)));
  }
  std::size_t written = 0;
  while (written < content.size()) {
    ssize_t n = ::write(out.get(), content.data() + written, content.size() - written);
    // An interrupted write is retried. A short write continues from the offset already written.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::unlink(file.c_str());
      return fail(fill("Could not write {}: {}", path_to_text(file), errno_text(err)));
    }
    written += static_cast<std::size_t>(n);
  }
  return file;
}

Result<std::filesystem::path> env_launcher_path() {
  std::filesystem::path launcher = executable_dir() / kEnvLauncherName;
  // access checks that the file is executable; the errno text explains why it is not.
  if (::access(launcher.c_str(), X_OK) != 0) {
    return fail(fill("The account launcher {} is missing: {}", path_to_text(launcher), errno_text(errno)));
  }
  return launcher;
}

}  // namespace tandrel::provider_accounts
