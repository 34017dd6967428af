/* The reference for the app's start: a bare WebKitGTK 4.1 window of the app's size showing a
 * small local page, and nothing else (no custom scheme, no script channel, no second window).
 *
 *   bench_bare_window PAGE.html
 *
 * It exits when its window is closed or on SIGTERM. */
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <stdio.h>
#include <stdlib.h>

/* The size the app's main window opens at, so both paint the same area. */
enum { kWidth = 1500, kHeight = 950 };

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s PAGE.html\n", argv[0]);
    return 2;
  }
  gtk_init(&argc, &argv);
  GFile* page = g_file_new_for_commandline_arg(argv[1]);
  gchar* uri = g_file_get_uri(page);
  g_object_unref(page);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Bare WebKitGTK window");
  gtk_window_set_default_size(GTK_WINDOW(window), kWidth, kHeight);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);

  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri);
  g_free(uri);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
