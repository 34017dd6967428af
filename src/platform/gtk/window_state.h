// The main window comes back where the user left it: its size, its place and whether it was
// maximized, kept in a small file of the data folder and written as they change.
#pragma once

#include <gtk/gtk.h>

#include <filesystem>
#include <optional>

#include "lib/json.h"
#include "lib/result.h"
#include "platform/gtk/gobject.h"

namespace tandrel::gtk {

inline constexpr const char* kWindowStateFile = "window-state.json";

// The size and place of the window when not maximized, and whether it is maximized.
struct WindowGeometry {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool maximized = false;
  bool operator==(const WindowGeometry&) const = default;
};

// The stored geometry; nothing for a missing or unreadable file (the window's defaults then).
std::optional<WindowGeometry> read_window_geometry(const std::filesystem::path& file);
Status write_window_geometry(const std::filesystem::path& file, const WindowGeometry& geometry);
Json geometry_json(const WindowGeometry& geometry);
std::optional<WindowGeometry> geometry_from_json(const Json& value);

// Puts the stored geometry on `window`, then writes its geometry back as it changes, shortly
// after the last change (a crash loses at most that moment) and when flushed or destroyed.
class WindowStateKeeper {
 public:
  WindowStateKeeper(GtkWindow* window, std::filesystem::path file);
  ~WindowStateKeeper();
  WindowStateKeeper(const WindowStateKeeper&) = delete;
  WindowStateKeeper& operator=(const WindowStateKeeper&) = delete;

  // Writes a change not yet written.
  void flush();
  const WindowGeometry& geometry() const { return geometry_; }

 private:
  void apply(const WindowGeometry& stored);
  void changed();
  static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer self);
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState*, gpointer self);

  GtkWindow* window_;
  std::filesystem::path file_;
  WindowGeometry geometry_;
  bool dirty_ = false;
  guint timer_ = 0;
  std::vector<SignalConnection> signals_;
};

}  // namespace tandrel::gtk
