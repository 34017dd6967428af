// tandrel-host: the command table without windows, for automation and tests.
#include <fcntl.h>

#include <pthread.h>

#include <csignal>
#include <cstdio>

#include "platform/headless/headless_shell.h"

namespace {
// Pipe capacity asked for on standard input and output, so a 1 MiB settings save or reply
// crosses in one go rather than in 64 KiB turns. Failure is fine: not a pipe, or above the
// system's limit for unprivileged processes, and the default capacity still works.
constexpr int kPipeBytes = 1 << 20;
}  // namespace

int main() {
  // A client that goes away must not kill the host in the middle of a write.
  std::signal(SIGPIPE, SIG_IGN);
  // The signals that end the host are taken by one thread of the shell (which ends the panes
  // first), so they are blocked here, before any other thread exists to inherit the default.
  sigset_t ending;
  sigemptyset(&ending);
  for (int sig : tandrel::HeadlessShell::kEndingSignals) sigaddset(&ending, sig);
  pthread_sigmask(SIG_BLOCK, &ending, nullptr);
  for (int fd : {0, 1}) (void)fcntl(fd, F_SETPIPE_SZ, kPipeBytes);
  static tandrel::HeadlessShell shell(stdin, stdout);
  tandrel::run(shell);
}
