// The desktop's windows: `main` and `voice-overlay`, each a GTK window holding a WebKit web view
// that shows the embedded front end, the command channel of each page, events to the pages,
// child web views of the browser panel, and quitting.
//
// Everything here runs on the GTK main thread.
#pragma once

#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "platform/gtk/gobject.h"
#include "platform/gtk/page_events.h"

namespace tandrel::gtk {

struct WindowSpec {
  std::string label;
  std::string title;
  int width = 0;
  int height = 0;
  int min_width = 0;  // 0: no minimum
  int min_height = 0;
  bool resizable = true;
  bool focused = true;       // takes focus when created
  bool visible = true;       // shown at start
  bool transparent = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
};

// The application context: what the windows are and the channel's per-run secret. Built once,
// off the main thread, before the event loop starts.
struct DesktopContext {
  std::string secret;
  std::string event_key;  // the page-side name of the event delivery function
  std::vector<WindowSpec> windows;
};

DesktopContext build_desktop_context();

// The labels of the two windows.
inline constexpr const char* kMainLabel = "main";
inline constexpr const char* kOverlayLabel = "voice-overlay";

// How long closing `main` waits for requests still being answered (a save under way).
inline constexpr int kQuitDrainMs = 2000;

class Desktop {
 public:
  Desktop(App& app, DesktopContext context);
  ~Desktop();
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  // Creates both windows. A window visible at start starts loading the entry page at once; a
  // hidden one (the overlay) loads it when it is first shown.
  void open_windows();

  // Delivers one event to the page of every window, in call order: any event with its payload
  // as JSON text, terminal output with its fields as they are (see page_events.h), through the
  // page's event stream once it has opened one (event_stream.h), else as script calls. While a
  // page is still running earlier deliveries, or its stream takes no more, what comes next
  // waits here, a pane's output gathered.
  void emit(const std::string& event, const std::string& payload_json);
  void emit_terminal_output(std::string pane_id, std::uint64_t process_id, std::string data);

  // Closing `main`: hides the windows, lets requests in flight answer (bounded), then quits.
  void quit();
  // The user closing `main`: asks first about text not saved yet (close_guard.h), then quits.
  void request_close();
  // What quitting finally does; gtk_main_quit unless replaced (tests).
  void set_quit_action(std::function<void()> action) { quit_action_ = std::move(action); }

  GtkWindow* window(std::string_view label) const;
  WebKitWebView* view(std::string_view label) const;
  WebKitWebView* child_view(std::string_view window_label, std::string_view child_label) const;
  WebKitWebContext* web_context() const { return web_context_.get(); }
  WebKitWebContext* panel_web_context() const { return panel_context_.get(); }
  std::size_t requests_in_flight() const { return in_flight_.load(); }

 private:
  struct ChildView;
  struct Window;
  struct Deliveries;
  struct Delivered;

  void deliver(PageEvent event);
  static void schedule_send(const std::shared_ptr<Deliveries>& deliveries);
  static void send_waiting(const std::shared_ptr<Deliveries>& deliveries);
  // Lets what the page's hidden panes hold go once their spell (kQuietOutputMs) is over.
  static void schedule_quiet_release(const std::shared_ptr<Deliveries>& deliveries);
  // A page's request for its event stream (`ticket`: what follows kEventStreamPath).
  void open_event_stream(WebKitURISchemeRequest* request, std::string_view ticket);
  static void on_delivered(GObject* view, GAsyncResult* result, gpointer data);

  void create_window(const WindowSpec& spec);
  void load_entry_page(Window& w);
  void on_message(Window& w, JSCValue* value, WebKitScriptMessageReply* reply);
  CommandResult window_op(Window& w, std::string_view op, const Json& args);
  CommandResult child_op(Window& w, std::string_view op, const Json& args);
  void hide_windows_and_drain(std::shared_ptr<bool> page_settled);
  void finish_quit();

  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer self);
  static gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer self);
  static gboolean on_button_release(GtkWidget*, GdkEventButton* event, gpointer self);
  static gboolean on_motion(GtkWidget*, GdkEventMotion* event, gpointer self);
  static void on_first_map(GtkWidget*, gpointer self);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);

  App& app_;
  DesktopContext context_;
  GRef<WebKitWebContext> web_context_;
  GRef<WebKitWebContext> panel_context_;  // the browser panel's views
  // How the app's pages draw, chosen once at start by the display's renderer (gl_renderer.h).
  WebKitHardwareAccelerationPolicy acceleration_ = WEBKIT_HARDWARE_ACCELERATION_POLICY_ON_DEMAND;
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows_;
  std::atomic<std::size_t> in_flight_{0};
  std::function<void()> quit_action_;
  bool quitting_ = false;
  bool asking_close_ = false;
};

}  // namespace tandrel::gtk
