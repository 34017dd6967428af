#include "platform/gtk/window_state.h"

#include <algorithm>

#include "filesystem/files.h"
#include "lib/json_text.h"

namespace tandrel::gtk {

namespace {

// Moving or resizing sends a stream of changes; the file is written once they pause.
constexpr guint kWriteAfterMs = 400;
// Of a stored window this much at least must lie on a monitor to put it back there; a window
// left on a monitor that is gone opens at the default place instead, with its size.
constexpr int kMinVisible = 64;

bool on_some_monitor(const WindowGeometry& g) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return false;
  const GdkRectangle rect{g.x, g.y, g.width, g.height};
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
    GdkRectangle area;
    gdk_monitor_get_workarea(gdk_display_get_monitor(display, i), &area);
    GdkRectangle overlap;
    if (gdk_rectangle_intersect(&rect, &area, &overlap) && overlap.width >= kMinVisible &&
        overlap.height >= kMinVisible) {
      return true;
    }
  }
  return false;
}

}  // namespace

Json geometry_json(const WindowGeometry& g) {
  return {{"x", g.x}, {"y", g.y}, {"width", g.width}, {"height", g.height}, {"maximized", g.maximized}};
}

std::optional<WindowGeometry> geometry_from_json(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  auto number = [&](const char* key) -> std::optional<int> {
    auto it = v.find(key);
    if (it == v.end() || !it->is_number_integer()) return std::nullopt;
    const auto n = it->get<long long>();
    if (n < -100000 || n > 100000) return std::nullopt;
    return static_cast<int>(n);
  };
  auto x = number("x"), y = number("y"), w = number("width"), h = number("height");
  if (!x || !y || !w || !h || *w <= 0 || *h <= 0) return std::nullopt;
  auto m = v.find("maximized");
  return WindowGeometry{*x, *y, *w, *h, m != v.end() && m->is_boolean() && m->get<bool>()};
}

std::optional<WindowGeometry> read_window_geometry(const std::filesystem::path& file) {
  auto text = filesystem::read_text_file(file);
  if (!text) return std::nullopt;
  auto value = parse_json_text(*text);
  if (!value) return std::nullopt;
  return geometry_from_json(*value);
}

Status write_window_geometry(const std::filesystem::path& file, const WindowGeometry& geometry) {
  return filesystem::write_text_file(file, geometry_json(geometry).dump());
}

WindowStateKeeper::WindowStateKeeper(GtkWindow* window, std::filesystem::path file)
    : window_(window), file_(std::move(file)) {
  gtk_window_get_position(window_, &geometry_.x, &geometry_.y);
  gtk_window_get_size(window_, &geometry_.width, &geometry_.height);
  geometry_.maximized = gtk_window_is_maximized(window_);
  if (auto stored = read_window_geometry(file_)) apply(*stored);
  signals_.push_back(connect_signal(window_, "configure-event", on_configure, this));
  signals_.push_back(connect_signal(window_, "window-state-event", on_window_state, this));
}

WindowStateKeeper::~WindowStateKeeper() {
  flush();
  signals_.clear();
}

void WindowStateKeeper::apply(const WindowGeometry& stored) {
  // The window's minimum size (its geometry hints) still holds over a smaller stored one.
  const int width = std::max(stored.width, 1);
  const int height = std::max(stored.height, 1);
  gtk_window_resize(window_, width, height);
  if (on_some_monitor(stored)) gtk_window_move(window_, stored.x, stored.y);
  geometry_ = stored;
  if (stored.maximized) gtk_window_maximize(window_);
}

void WindowStateKeeper::changed() {
  dirty_ = true;
  if (timer_ != 0) g_source_remove(timer_);
  timer_ = g_timeout_add(kWriteAfterMs, [](gpointer self) -> gboolean {
    auto* keeper = static_cast<WindowStateKeeper*>(self);
    keeper->timer_ = 0;
    keeper->flush();
    return G_SOURCE_REMOVE;
  }, this);
}

void WindowStateKeeper::flush() {
  if (timer_ != 0) {
    g_source_remove(timer_);
    timer_ = 0;
  }
  if (!dirty_) return;
  dirty_ = false;
  // A failed write keeps the old file; the window opens where it was saved last time.
  (void)write_window_geometry(file_, geometry_);
}

gboolean WindowStateKeeper::on_configure(GtkWidget*, GdkEventConfigure*, gpointer self) {
  auto* keeper = static_cast<WindowStateKeeper*>(self);
  // While maximized (or hidden at quit) the normal size and place are the ones kept.
  if (keeper->geometry_.maximized || !gtk_widget_get_visible(GTK_WIDGET(keeper->window_))) return FALSE;
  WindowGeometry now = keeper->geometry_;
  gtk_window_get_position(keeper->window_, &now.x, &now.y);
  gtk_window_get_size(keeper->window_, &now.width, &now.height);
  if (now != keeper->geometry_) {
    keeper->geometry_ = now;
    keeper->changed();
  }
  return FALSE;
}

gboolean WindowStateKeeper::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self) {
  auto* keeper = static_cast<WindowStateKeeper*>(self);
  if (!(event->changed_mask & GDK_WINDOW_STATE_MAXIMIZED)) return FALSE;
  const bool maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  if (maximized != keeper->geometry_.maximized) {
    keeper->geometry_.maximized = maximized;
    keeper->changed();
  }
  return FALSE;
}

}  // namespace tandrel::gtk
