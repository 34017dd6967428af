// tandrel: the desktop application.
#include <iostream>
#include <optional>

#include "platform/gtk/gtk_shell.h"
#include "platform/gtk/instance_lock.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  // One app per data folder, decided before anything is read, resumed or saved.
  const auto data_dir = tandrel::default_local_data_dir();
  static std::optional<tandrel::gtk::InstanceLock> lock;
  auto taken = tandrel::gtk::InstanceLock::take(data_dir);
  if (!taken) {
    std::cerr << "tandrel: " << taken.error() << std::endl;
    return 1;
  }
  if (!*taken) {
    const bool raised = tandrel::gtk::knock(data_dir);
    std::cerr << tandrel::gtk::already_running_message(data_dir, raised) << std::endl;
    return raised ? 0 : 1;
  }
  lock = std::move(*taken);
  static tandrel::GtkShell shell(argc, argv);
  tandrel::run(shell);
}
