// Descriptor-level file work shared by the file commands and the memory notes: an owned
// descriptor, whole-file reads and writes, and the operating system's text for an errno.
#pragma once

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

// Reads what is left of `fd` to its end.
Result<std::string> read_all(int fd);

// Writes all of `content` to `fd`.
Status write_all(int fd, std::string_view content);

}  // namespace tandrel::filesystem
