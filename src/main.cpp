// tandrel: the desktop application.
#include "platform/gtk/gtk_shell.h"

int main(int argc, char** argv) {
  static tandrel::GtkShell shell(argc, argv);
  tandrel::run(shell);
}
