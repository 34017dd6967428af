// Descriptor-level file work shared by the file commands, the scan, the memory notes and the
// hidden folder: an owned descriptor, bounded reads of regular files, the save that never leaves
// a partial file, and the operating system's text for an errno.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "lib/result.h"
#include "lib/unique_fd.h"

namespace tandrel::filesystem {

// Descriptors are owned by the shared UniqueFd.
using tandrel::UniqueFd;

// "No such file or directory (os error 2)" for ENOENT, and so on.
std::string errno_text(int err);

// The text a whole-file read as UTF-8 fails with when the bytes are not UTF-8.
inline constexpr const char* kNotUtf8 = "stream did not contain valid UTF-8";

// What reading or saving anything but a regular file answers (a FIFO, a device, a socket).
inline constexpr const char* kNotAFile = "Path is not a file";

// Project files are read whole into memory and handed to the page or a JSON parser. Source
// files, manifests and notes are far below this; a file above it is a log, a dump or a link to
// a device, and reading it would only take the memory.
inline constexpr std::size_t kProjectFileLimit = std::size_t{64} << 20;

// "The file is too large to open (more than 64 MiB)" for a limit of 64 MiB.
std::string too_large_text(std::size_t limit);

// Reads the regular file `name` in the folder `dir_fd` (AT_FDCWD for a path) whole. It is opened
// non-blocking, so a FIFO or a device answers at once, and checked on the opened descriptor:
// anything but a regular file fails with kNotAFile, more than `limit` bytes with too_large_text.
// `open_flags` are added to the open (O_NOFOLLOW to refuse a link of that name).
Result<std::string> read_regular_file(int dir_fd, const char* name, std::size_t limit = kProjectFileLimit,
                                      int open_flags = 0);

// Reads what is left of `fd` to its end.
Result<std::string> read_all(int fd);

// Writes all of `content` to `fd`.
Status write_all(int fd, std::string_view content);

// Saves `content` as the whole of `name` in the folder `dir_fd`: written to a temporary file
// beside it, flushed to disk, then renamed over the name, so a failed or interrupted save leaves
// the old content whole. A replaced regular file keeps its permissions (and, where allowed, its
// owner). An entry of that name that is a link is replaced itself, never its target; callers
// that mean the target resolve it first. Two cases keep the file's identity and write in place
// after reserving the space, under the file's lock so that simultaneous saves take turns: a
// file with other hard links (they must see the new content), and a folder that refuses new
// entries while the file itself is writable. Content above kProjectFileLimit is refused with
// too_large_text, as a read of it would be.
Status save_file_at(int dir_fd, std::string_view name, std::string_view content);

}  // namespace tandrel::filesystem
