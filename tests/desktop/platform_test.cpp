// Platform operations of the desktop shell: the folder dialog as a command's task sees it, the
// system browser started with the address as one argument, and the data folder.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "desktop/harness.h"
#include "platform/gtk/gtk_shell.h"
#include "platform/gtk/main_thread.h"
#include "support/temp_dir.h"

namespace tandrel {
namespace {

using namespace std::chrono_literals;

TEST(DesktopPlatform, OpenUrlPassesTheAddressAsOneArgument) {
  test::TempDir dir;
  // A stand-in xdg-open first on PATH records the arguments it was given.
  const auto bin = dir.path() / "bin";
  dir.write("bin/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" \"${JSC_forceRAMSize-unset}\" > \"$XDG_OPEN_RECORD.tmp\"\n"
                            "mv \"$XDG_OPEN_RECORD.tmp\" \"$XDG_OPEN_RECORD\"\n");
  std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
  const auto record = dir.path() / "record.txt";
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
  setenv("XDG_OPEN_RECORD", record.c_str(), 1);
  // The desktop app sets it for its web processes alone; the browser starts without it.
  setenv("JSC_forceRAMSize", "536870912", 0);

  GtkShell shell(0, nullptr);
  const std::string url = "https://example.com/login?a=1&b=two words;$(touch " + (dir.path() / "ran").string() + ")";
  auto opened = shell.open_url(url);
  setenv("PATH", old_path.c_str(), 1);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  ASSERT_TRUE(test::pump_until([&] { return std::filesystem::exists(record); }, 30s));
  EXPECT_EQ(test::read_text(record), "1\n" + url + "\nunset\n");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "ran"));
}

TEST(DesktopPlatform, OpenUrlReportsAMissingBrowserLauncher) {
  test::TempDir empty;
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  setenv("PATH", empty.path().c_str(), 1);
  GtkShell shell(0, nullptr);
  auto opened = shell.open_url("https://example.com/");
  setenv("PATH", old_path.c_str(), 1);
  ASSERT_FALSE(opened.has_value());
  EXPECT_NE(opened.error().find("xdg-open"), std::string::npos) << opened.error();
}

// The file chooser dialog on screen, or nullptr while none is shown.
GtkWidget* shown_file_dialog() {
  GList* windows = gtk_window_list_toplevels();
  GtkWidget* dialog = nullptr;
  for (GList* it = windows; it; it = it->next) {
    if (GTK_IS_FILE_CHOOSER_DIALOG(it->data) && gtk_widget_get_visible(GTK_WIDGET(it->data))) {
      dialog = GTK_WIDGET(it->data);
    }
  }
  g_list_free(windows);
  return dialog;
}

// Answers the folder dialog once it is open: chooses `folder`, or cancels when empty.
void answer_folder_dialog(const std::string& folder) {
  struct Answer {
    std::string folder;
    std::string parent;
    bool shown = false;
  };
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, 20,
      [](gpointer data) -> gboolean {
        auto* answer = static_cast<Answer*>(data);
        GtkWidget* dialog = shown_file_dialog();
        if (!dialog) return G_SOURCE_CONTINUE;
        if (answer->folder.empty()) {
          gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
        } else {
          // Select the folder's entry in its parent once the parent is listed, as a user would.
          auto* chooser = GTK_FILE_CHOOSER(dialog);
          if (!answer->shown) {
            gtk_file_chooser_set_current_folder(chooser, answer->parent.c_str());
            answer->shown = true;
            return G_SOURCE_CONTINUE;
          }
          gtk_file_chooser_select_filename(chooser, answer->folder.c_str());
          gchar* selected = gtk_file_chooser_get_filename(chooser);
          const bool ready = selected && answer->folder == selected;
          g_free(selected);
          if (!ready) return G_SOURCE_CONTINUE;
          gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
        }
        return G_SOURCE_REMOVE;
      },
      new Answer{folder, std::filesystem::path(folder).parent_path().string()}, [](gpointer data) { delete static_cast<Answer*>(data); });
}

TEST(DesktopPlatform, FolderDialogAnswersTheChosenFolderOrNothing) {
  test::private_display();
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  gtk::main_thread_id() = std::this_thread::get_id();
  GtkShell shell(0, nullptr);
  test::TempDir dir;
  const auto chosen = dir.path() / "projekt ü";
  std::filesystem::create_directories(chosen / "inner");

  for (const std::string& answer : {std::string(), chosen.string()}) {
    std::optional<Result<std::optional<std::string>>> picked;
    // As pick_project_directory does: from a task, waiting while the main loop shows the dialog.
    std::thread task([&] { picked = shell.pick_directory(); });
    answer_folder_dialog(answer);
    ASSERT_TRUE(test::pump_until([&] { return picked.has_value(); }, 60s));
    task.join();
    ASSERT_TRUE(picked->has_value()) << picked->error();
    if (answer.empty()) {
      EXPECT_EQ(**picked, std::nullopt);
    } else {
      EXPECT_EQ(**picked, std::optional<std::string>(chosen.string()));
    }
  }
}

GtkWidget* chooser_widget_in(GtkWidget* widget) {
  if (GTK_IS_FILE_CHOOSER_WIDGET(widget)) return widget;
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  GtkWidget* found = nullptr;
  for (GList* it = children; it && !found; it = it->next) found = chooser_widget_in(GTK_WIDGET(it->data));
  g_list_free(children);
  return found;
}

// Types `typed` into the open folder dialog as a user would: Ctrl+L for the location bar, the
// path, Enter. Records the folder the dialog showed first.
void type_path_into_folder_dialog(const std::string& typed, std::string* shown_first) {
  struct Typing {
    std::string typed;
    std::string* shown_first;
    int step = 0;
  };
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, 50,
      [](gpointer data) -> gboolean {
        auto* typing = static_cast<Typing*>(data);
        GtkWidget* dialog = shown_file_dialog();
        if (!dialog) return G_SOURCE_CONTINUE;
        if (typing->step == 0) {
          // The folder is set a moment after the dialog shows; a dialog on the "Recent" view
          // never has one, and is cancelled by the test.
          gchar* current = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(dialog));
          if (!current) return G_SOURCE_CONTINUE;
          *typing->shown_first = current;
          g_free(current);
          // Ctrl+L is bound to the chooser widget's "location-popup" action.
          if (GtkWidget* widget = chooser_widget_in(dialog)) g_signal_emit_by_name(widget, "location-popup", "");
          typing->step = 1;
          return G_SOURCE_CONTINUE;
        }
        GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(dialog));
        if (!focus || !GTK_IS_ENTRY(focus)) return G_SOURCE_CONTINUE;
        if (typing->step == 1) {
          gtk_entry_set_text(GTK_ENTRY(focus), typing->typed.c_str());
          typing->step = 2;
          return G_SOURCE_CONTINUE;
        }
        // Enter in the entry.
        gtk_widget_activate(focus);
        return G_SOURCE_REMOVE;
      },
      new Typing{typed, shown_first}, [](gpointer data) { delete static_cast<Typing*>(data); });
}

TEST(DesktopPlatform, FolderDialogStartsInTheGivenFolderAndOpensATypedPath) {
  test::private_display();
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  gtk::main_thread_id() = std::this_thread::get_id();
  GtkShell shell(0, nullptr);
  test::TempDir dir;
  const auto start = dir.path() / "last project";
  const auto typed = dir.path() / "elsewhere ü" / "typed";
  std::filesystem::create_directories(start);
  std::filesystem::create_directories(typed);

  std::optional<Result<std::optional<std::string>>> picked;
  std::string shown_first;
  std::thread task([&] { picked = shell.pick_directory_in(start); });
  type_path_into_folder_dialog(typed.string(), &shown_first);
  const bool answered = test::pump_until([&] { return picked.has_value(); }, 60s);
  if (!answered) {
    // Close the dialog so the task can end.
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w; w = w->next) {
      if (GTK_IS_FILE_CHOOSER_DIALOG(w->data)) gtk_dialog_response(GTK_DIALOG(w->data), GTK_RESPONSE_CANCEL);
    }
    g_list_free(windows);
    test::pump_until([&] { return picked.has_value(); }, 10s);
  }
  task.join();
  ASSERT_TRUE(answered) << "the typed path was not taken";
  EXPECT_EQ(shown_first, start.string());
  ASSERT_TRUE(picked->has_value()) << picked->error();
  EXPECT_EQ(**picked, std::optional<std::string>(typed.string()));
}

TEST(DesktopPlatform, LocalDataFolderFollowsXdgDataHome) {
  test::TempDir home;
  setenv("XDG_DATA_HOME", home.path().c_str(), 1);
  GtkShell shell(0, nullptr);
  EXPECT_EQ(shell.local_data_dir(), home.path() / "dev.tandrel.app");
}

}  // namespace
}  // namespace tandrel
