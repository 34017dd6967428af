// Folder locations shared by every platform backend.
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "lib/identity.h"
#include "platform/platform.h"

namespace tandrel {

// XDG_DATA_HOME counts only when set, non-empty and absolute; otherwise HOME/.local/share is used,
// or /.local/share when HOME is unset or empty.
std::filesystem::path default_local_data_dir() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  std::filesystem::path base;
  if (xdg && *xdg && std::filesystem::path(xdg).is_absolute()) {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    base = std::filesystem::path(home && *home ? home : "/") / ".local" / "share";
  }
  return base / kAppIdentifier;
}

std::filesystem::path executable_dir() {
  std::error_code ec;
  // When this link cannot be read, the working folder is returned instead, or an empty path if
  // that fails too.
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::filesystem::current_path(ec);
  return self.parent_path();
}

}  // namespace tandrel
