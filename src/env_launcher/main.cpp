// tandrel-env-launcher FILE PROGRAM [ARGUMENT...]
//
// Starts an agent tool with its provider account's environment. The pane's shell line names only
// this program, a private file and the tool, so the values never pass through the terminal, the
// stored output or the shell's history. The file holds NAME=VALUE records, each ended by a NUL
// byte; it must be a regular file of ours that nobody else may read. It is deleted as soon as it
// is open, before anything else can fail, and the tool then replaces this process.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "lib/unique_fd.h"

namespace {

// An account's variables are a few keys; anything larger is not a file we wrote.
constexpr std::size_t kMaxFileBytes = 1 << 20;

int fail(const std::string& message, int status = 126) {
  std::fprintf(stderr, "tandrel-env-launcher: %s\n", message.c_str());
  return status;
}

using Fd = tandrel::UniqueFd;

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return fail("usage: tandrel-env-launcher FILE PROGRAM [ARGUMENT...]", 2);
  const char* path = argv[1];

  Fd file(::open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (file.get() < 0) return fail(std::string("cannot open the account environment file: ") + std::strerror(errno));
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return fail(std::string("cannot inspect the account environment file: ") + std::strerror(errno));
  if (!S_ISREG(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0) {
    return fail("the account environment file is not a private file of this user");
  }
  // One use only: gone before the tool starts, whatever happens next.
  if (::unlink(path) != 0) return fail(std::string("cannot delete the account environment file: ") + std::strerror(errno));

  std::string content;
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(std::string("cannot read the account environment file: ") + std::strerror(errno));
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
    if (content.size() > kMaxFileBytes) return fail("the account environment file is too large");
  }

  std::string_view rest(content);
  while (!rest.empty()) {
    std::size_t end = rest.find('\0');
    if (end == std::string_view::npos) return fail("the account environment file is malformed");
    std::string record(rest.substr(0, end));
    rest.remove_prefix(end + 1);
    std::size_t eq = record.find('=');
    if (eq == 0 || eq == std::string::npos) return fail("the account environment file is malformed");
    std::string name = record.substr(0, eq);
    std::string value = record.substr(eq + 1);
    if (::setenv(name.c_str(), value.c_str(), 1) != 0) return fail(std::string("cannot set a variable: ") + std::strerror(errno));
  }

  ::execvp(argv[2], argv + 2);
  int err = errno;
  return fail(std::string("cannot run ") + argv[2] + ": " + std::strerror(err), err == ENOENT ? 127 : 126);
}
