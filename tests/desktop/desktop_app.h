// The app's desktop shell in a test program: a private X display, a data folder of its own and
// both windows open with the embedded page. Made once for the program and never torn down, like
// the app itself: its threads may still be running when the program ends.
#pragma once

#include <cstdlib>
#include <filesystem>

#include "desktop/harness.h"
#include "lib/app.h"
#include "platform/gtk/gtk_shell.h"
#include "support/temp_dir.h"

namespace tandrel::test {

struct DesktopApp {
  TempDir data_home;
  GtkShell* shell = nullptr;
  App* app = nullptr;
};

inline DesktopApp& open_desktop_app() {
  static DesktopApp* desktop = [] {
    private_display();
    auto* made = new DesktopApp;
    setenv("XDG_DATA_HOME", made->data_home.path().c_str(), 1);
    setenv("XDG_CACHE_HOME", (made->data_home.path() / "cache").c_str(), 1);
    // A home of its own, with a download folder: nothing a page does may reach the user's.
    const auto home = made->data_home.path() / "home";
    std::filesystem::create_directories(home / "Downloads");
    made->data_home.write("config/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n");
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (made->data_home.path() / "config").c_str(), 1);
    made->shell = new GtkShell(0, nullptr);
    made->app = new App(*made->shell);
    made->shell->build_context();
    made->shell->open_windows(*made->app);
    return made;
  }();
  return *desktop;
}

}  // namespace tandrel::test
