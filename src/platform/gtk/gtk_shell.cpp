#include "platform/gtk/gtk_shell.h"

#include <gtk/gtk.h>

namespace tandrel {

GtkShell::GtkShell(int argc, char** argv) : argc_(argc), argv_(argv) {}

void GtkShell::emit(std::string_view, const OrderedJson&) {}
Result<std::string> GtkShell::read_clipboard_text() { return fail("Not available yet"); }
Status GtkShell::write_clipboard_text(const std::string&) { return fail("Not available yet"); }
Result<std::optional<std::string>> GtkShell::pick_directory() { return std::optional<std::string>{}; }
Status GtkShell::open_url(const std::string&) { return fail("Not available yet"); }
std::filesystem::path GtkShell::local_data_dir() const { return default_local_data_dir(); }
std::filesystem::path GtkShell::resource_dir() const { return executable_dir(); }

void GtkShell::build_context() {}

int GtkShell::run_event_loop(App& app) {
  gtk_init(&argc_, &argv_);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Tandrel");
  gtk_window_set_default_size(GTK_WINDOW(window), 1500, 950);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  app.setup();
  gtk_main();
  return 0;
}

}  // namespace tandrel
