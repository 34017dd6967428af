/*
 * Reads a descriptor to its end and writes a whole buffer, both loops retrying calls a signal
 * interrupted (EINTR) and failing with the errno's text.
 */
#include "filesystem/file_io.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "filesystem/project_root.h"

namespace tandrel::filesystem {

std::string errno_text(int err) { return os_error_text(std::error_code(err, std::generic_category())); }

Result<std::string> read_all(int fd) {
  std::string out;
  char buffer[65536];
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text(errno));
    }
    // Only a read of zero bytes ends the loop; short reads keep going.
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
    // A short write drops what was written and sends the rest next round.
    content.remove_prefix(static_cast<std::size_t>(put));
  }
  return {};
}

}  // namespace tandrel::filesystem
