// tandrel-host: the command table without windows, for automation and tests.
#include <csignal>
#include <cstdio>

#include "platform/headless/headless_shell.h"

int main() {
  // A client that goes away must not kill the host in the middle of a write.
  std::signal(SIGPIPE, SIG_IGN);
  static tandrel::HeadlessShell shell(stdin, stdout);
  tandrel::run(shell);
}
