#include "platform/gtk/desktop.h"

#include <gtk/gtk.h>

#include <cmath>
#include <cstring>
#include <deque>
#include <memory>
#include <set>
#include <variant>

#include "lib/environment.h"
#include "lib/fill.h"
#include "lib/identity.h"
#include "platform/gtk/assets.h"
#include "platform/gtk/bridge.h"
#include "platform/gtk/browser_views.h"
#include "platform/gtk/close_guard.h"
#include "platform/gtk/event_stream.h"
#include "platform/gtk/gl_renderer.h"
#include "platform/gtk/main_thread.h"
#include "platform/platform.h"

namespace tandrel::gtk {

namespace {

// Width of the band along the edges of an undecorated window that resizes it.
constexpr int kResizeBorder = 6;
// Deliveries a page has been handed and not yet run, at most; what comes meanwhile waits here,
// where a pane's output is gathered into one delivery, instead of in WebKit's queue one script
// call per event. Four, more than one flooding pane has out at once in its default window
// (some 330 K characters, four or five batches, and the page acknowledges each on taking it):
// gathering a lone pane's batches at one or two in flight made each wait for the page to answer
// the delivery before, which halved its throughput into the widget. A pane whose widget asked
// for a wider window, or several panes together, outrun four; their output is then gathered,
// which costs the page fewer calls.
constexpr std::size_t kDeliveriesInFlight = 4;
// The memory the pages' JavaScript engine is told the machine has. It lets a heap grow to about
// twice its size before collecting it in full while the heap is small against the machine's
// memory, and sizes that from the real memory (24 GiB here): under a terminal flood the page's
// garbage (each event's text, the widget's work per line) then piled up for a minute or two,
// some 400-800 MiB above the page's start, before a full collection took it back. Told 512 MiB,
// a heap above 128 MiB grows by half and one above 256 MiB by a quarter before a collection:
// the same flood stayed within about 150 MiB, and the widget parsed faster for it (less fresh
// memory to fault in). A page that holds more (many panes with full scrollback) is collected in
// full more often, which costs it time, not memory.
constexpr const char* kWebHeapMachineBytes = "536870912";
// How often quitting looks whether the requests in flight have answered.
constexpr int kQuitPollMs = 20;
// Told to the page when the application closes, as a browser tells a page it unloads; the
// page's answer resolves once its last change is written (the final save, not merely the one
// in flight when closing began, whose follow-up would start after nothing seemed in flight).
constexpr const char* kPageGoingBody =
    "window.dispatchEvent(new PageTransitionEvent('pagehide', {persisted: false}));"
    "if (typeof window.__tandrelBeforeQuit === 'function') await window.__tandrelBeforeQuit();";

// The default window icon: 32 x 32 RGBA, from the brand icon when the front end carries one.
GdkPixbuf* make_window_icon() {
  if (auto icon = serve_asset("/brand/icon.png")) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    GdkPixbuf* scaled = nullptr;
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(icon->bytes.data()), icon->bytes.size(),
                                nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
      if (GdkPixbuf* full = gdk_pixbuf_loader_get_pixbuf(loader)) {
        scaled = gdk_pixbuf_scale_simple(full, 32, 32, GDK_INTERP_BILINEAR);
      }
    } else {
      gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
    if (scaled) return scaled;
  }
  GdkPixbuf* plain = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 32, 32);
  gdk_pixbuf_fill(plain, 0x0f0f10ff);
  return plain;
}

// Serves the embedded front end on tandrel://app/…, to the app's own pages only; any other host,
// an unknown path or a request from another view is refused.
void on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const bool allowed = is_app_uri(uri ? uri : "") && is_app_page_view(webkit_uri_scheme_request_get_web_view(request));
  Result<Asset> asset = allowed ? serve_asset(webkit_uri_scheme_request_get_path(request))
                                : Result<Asset>(fail("Unknown address"));
  if (!asset) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, asset.error().c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto* bytes = new std::string(std::move(asset->bytes));
  GBytes* data = g_bytes_new_with_free_func(bytes->data(), bytes->size(),
                                            [](gpointer p) { delete static_cast<std::string*>(p); }, bytes);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(data)));
  webkit_uri_scheme_response_set_content_type(response, asset->content_type.c_str());
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(data);
}

// The native context menu never opens; the page draws its own menus.
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
  return TRUE;
}

WebKitWebView* new_view(WebKitWebContext* context, WebKitUserContentManager* content) {
  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
  return view;
}

// The app has no browser windows of its own: a web address that the app's page opens in a new
// window (window.open, a link with target _blank, such as the account page) goes to the
// system browser, and no window is made here. Other addresses get nothing.
void open_in_system_browser(WebKitNavigationAction* action, Platform& platform) {
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (uri != nullptr && (g_str_has_prefix(uri, "https://") || g_str_has_prefix(uri, "http://"))) {
    (void)platform.open_url(uri);
  }
}

GtkWidget* on_create_window(WebKitWebView*, WebKitNavigationAction* action, gpointer platform) {
  open_in_system_browser(action, *static_cast<Platform*>(platform));
  return nullptr;
}

// Where a child web view sits in its window, as the page last gave it.
constexpr const char* kChildBounds = "tandrel-child-bounds";

gboolean on_child_position(GtkOverlay*, GtkWidget* widget, GdkRectangle* allocation, gpointer) {
  const auto* bounds = static_cast<const GdkRectangle*>(g_object_get_data(G_OBJECT(widget), kChildBounds));
  if (!bounds) return FALSE;
  *allocation = *bounds;
  return TRUE;
}

// Arguments of window operations.
Result<double> number_arg(const Json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_number()) return fail(fill("invalid args `{}`: expected a number", key));
  const double v = it->get<double>();
  if (!std::isfinite(v)) return fail(fill("invalid args `{}`: expected a number", key));
  return v;
}

Result<int> int_arg(const Json& args, const char* key) {
  auto v = number_arg(args, key);
  if (!v) return fail(std::move(v.error()));
  return static_cast<int>(std::lround(std::clamp(*v, -1e7, 1e7)));
}

Result<std::string> text_arg(const Json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return fail(fill("invalid args `{}`: expected a string", key));
  return it->get<std::string>();
}

Result<bool> bool_arg(const Json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_boolean()) return fail(fill("invalid args `{}`: expected a boolean", key));
  return it->get<bool>();
}

// Which edge of a window a point is on, for resizing an undecorated window.
std::optional<GdkWindowEdge> edge_at(GtkWindow* window, double x, double y) {
  const int w = gtk_widget_get_allocated_width(GTK_WIDGET(window));
  const int h = gtk_widget_get_allocated_height(GTK_WIDGET(window));
  const bool left = x < kResizeBorder, right = x >= w - kResizeBorder;
  const bool top = y < kResizeBorder, bottom = y >= h - kResizeBorder;
  if (top && left) return GDK_WINDOW_EDGE_NORTH_WEST;
  if (top && right) return GDK_WINDOW_EDGE_NORTH_EAST;
  if (bottom && left) return GDK_WINDOW_EDGE_SOUTH_WEST;
  if (bottom && right) return GDK_WINDOW_EDGE_SOUTH_EAST;
  if (top) return GDK_WINDOW_EDGE_NORTH;
  if (bottom) return GDK_WINDOW_EDGE_SOUTH;
  if (left) return GDK_WINDOW_EDGE_WEST;
  if (right) return GDK_WINDOW_EDGE_EAST;
  return std::nullopt;
}

const char* cursor_for(GdkWindowEdge edge) {
  switch (edge) {
    case GDK_WINDOW_EDGE_NORTH_WEST: return "nw-resize";
    case GDK_WINDOW_EDGE_NORTH: return "n-resize";
    case GDK_WINDOW_EDGE_NORTH_EAST: return "ne-resize";
    case GDK_WINDOW_EDGE_WEST: return "w-resize";
    case GDK_WINDOW_EDGE_EAST: return "e-resize";
    case GDK_WINDOW_EDGE_SOUTH_WEST: return "sw-resize";
    case GDK_WINDOW_EDGE_SOUTH: return "s-resize";
    case GDK_WINDOW_EDGE_SOUTH_EAST: return "se-resize";
  }
  return "default";
}

// Holds a page's pending reply until the command answers; released on the main thread.
struct PendingReply {
  JSCContext* context;
  WebKitScriptMessageReply* reply;
  PendingReply(JSCContext* c, WebKitScriptMessageReply* r)
      : context(JSC_CONTEXT(g_object_ref(c))), reply(webkit_script_message_reply_ref(r)) {}
  ~PendingReply() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  void answer(std::string_view text) const {
    // The engine makes its string of the bytes at once, so they need not outlive this call.
    GBytes* bytes = g_bytes_new_static(text.data(), text.size());
    JSCValue* value = jsc_value_new_string_from_bytes(context, bytes);
    g_bytes_unref(bytes);
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
  }
};

// A text as a GVariant string without a copy. Marked trusted, so it is not checked again: the
// text must be valid UTF-8 without NUL (terminal output is decoded so, and checked for NUL as it
// is emitted; JSON text is written so).
GVariant* trusted_text(std::string text) {
  auto* owned = new std::string(std::move(text));
  return g_variant_new_from_data(
      G_VARIANT_TYPE_STRING, owned->c_str(), owned->size() + 1, TRUE,
      [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
}

}  // namespace

DesktopContext build_desktop_context() {
  DesktopContext context;
  context.secret = make_run_secret();
  context.event_key = "__tandrel_event_" + make_run_secret().substr(0, 16);
  WindowSpec main;
  main.label = kMainLabel;
  main.title = kProductName;
  main.width = 1500;
  main.height = 950;
  main.min_width = 1100;
  main.min_height = 720;
  WindowSpec overlay;
  overlay.label = kOverlayLabel;
  overlay.title = "Voice Capture";
  overlay.width = 220;
  overlay.height = 78;
  overlay.resizable = false;
  overlay.focused = false;
  overlay.visible = false;
  overlay.transparent = true;
  overlay.always_on_top = true;
  overlay.skip_taskbar = true;
  context.windows = {main, overlay};
  return context;
}

struct Desktop::ChildView {
  GRef<WebKitUserContentManager> content;
  WebKitWebView* view = nullptr;  // owned by the window's container
};

// One page's deliveries: how many it has been handed and not yet run, and what waits behind them.
// Shared with the answers of calls in flight, which may come after the window is gone.
struct Desktop::Deliveries {
  WebKitWebView* view = nullptr;  // null once the window is destroyed
  std::string event_key;
  std::deque<PageEvent> waiting;
  std::size_t in_flight = 0;
  // The page's event stream once it opened one: every event then goes there, in order.
  std::unique_ptr<EventStream> stream;
  // What the page must show to open its stream; made on its asking, good for one opening.
  std::string stream_ticket;
  bool send_scheduled = false;
  // Output of the panes the page says it does not show, waiting for its spell to end.
  QuietPanes quiet;
  guint quiet_timer = 0;
  // Counts the pages the view has shown: a call to an earlier page is no longer counted in
  // flight, whether or not its answer still comes.
  std::uint64_t page = 0;
};

// What the answer of one delivery comes back to.
struct Desktop::Delivered {
  std::weak_ptr<Deliveries> deliveries;
  std::uint64_t page;
};

struct Desktop::Window {
  Desktop* desktop = nullptr;
  std::shared_ptr<Deliveries> deliveries = std::make_shared<Deliveries>();
  WindowSpec spec;
  GtkWidget* window = nullptr;  // a toplevel: GTK keeps it until it is destroyed
  GtkWidget* children = nullptr;  // the overlay holding the page and the child web views
  WebKitWebView* view = nullptr;
  GRef<WebKitUserContentManager> content;
  std::map<std::string, ChildView, std::less<>> child_views;
  GdkEvent* last_press = nullptr;  // the real button event a move drag starts from
  bool edge_cursor = false;
  bool page_requested = false;  // the entry page has been asked for
  std::vector<SignalConnection> signals;

  ~Window() {
    signals.clear();
    if (last_press) gdk_event_free(last_press);
    if (content) {
      webkit_user_content_manager_unregister_script_message_handler(content.get(), kMessageHandler);
    }
  }
};

Desktop::Desktop(App& app, DesktopContext context)
    : app_(app), context_(std::move(context)), quit_action_([] { gtk_main_quit(); }) {
  // Inherited by the web processes, which start with the first page; a value the user set
  // stays. No program the app starts gets it (lib/environment.h).
  g_setenv(std::string(environment::kWebHeapVariable).c_str(), kWebHeapMachineBytes, FALSE);
  // The web view's own data (local storage of the pages, caches) lives beside the app's data.
  const std::string data_dir = (default_local_data_dir() / "webview").string();
  const char* cache_home = g_get_user_cache_dir();
  const std::string cache_dir = std::string(cache_home) + "/" + kAppIdentifier + "/webview";
  auto* data = webkit_website_data_manager_new("base-data-directory", data_dir.c_str(), "base-cache-directory",
                                               cache_dir.c_str(), nullptr);
  web_context_ = GRef<WebKitWebContext>::adopt(webkit_web_context_new_with_website_data_manager(data));
  g_object_unref(data);
  const std::string scheme(kAppScheme);
  webkit_web_context_register_uri_scheme(
      web_context_.get(), scheme.c_str(),
      [](WebKitURISchemeRequest* request, gpointer self) {
        const char* path = webkit_uri_scheme_request_get_path(request);
        if (path && g_str_has_prefix(path, kEventStreamPath)) {
          static_cast<Desktop*>(self)->open_event_stream(request, path + std::strlen(kEventStreamPath));
        } else {
          on_scheme_request(request, nullptr);
        }
      },
      this, nullptr);
  // A secure context (crypto.randomUUID, storage) for the app's own pages.
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_.get());
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  ask_before_downloads(web_context_.get());
  // The browser panel's pages get website data of their own: none of them reaches the app's.
  panel_context_ = make_panel_context(default_local_data_dir() / "browser",
                                      std::filesystem::path(cache_home) / kAppIdentifier / "browser");
  acceleration_ = acceleration_policy_for(display_gl_renderer());
}

Desktop::~Desktop() {
  for (auto& [label, w] : windows_) {
    if (w->window) gtk_widget_destroy(w->window);
  }
}

void Desktop::open_windows() {
  for (const auto& spec : context_.windows) create_window(spec);
}

void Desktop::create_window(const WindowSpec& spec) {
  auto w = std::make_unique<Window>();
  w->desktop = this;
  w->spec = spec;

  // The page's channel: a handler on this window's own content manager, and the bridge script
  // in the top frame of the app's own pages only.
  w->content = GRef<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
  const std::string script = bridge_script(spec.label, context_.secret, context_.event_key);
  const std::string allow = std::string(kAppOrigin) + "/*";
  const char* allow_list[] = {allow.c_str(), nullptr};
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(w->content.get(), user_script);
  webkit_user_script_unref(user_script);
  webkit_user_content_manager_register_script_message_handler_with_reply(w->content.get(), kMessageHandler, nullptr);
  w->signals.push_back(connect_signal(w->content.get(),
                                      (std::string("script-message-with-reply-received::") + kMessageHandler).c_str(),
                                      on_script_message, w.get()));

  GtkWindow* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  w->window = GTK_WIDGET(window);
  gtk_window_set_title(window, spec.title.c_str());
  gtk_window_set_default_size(window, spec.width, spec.height);
  gtk_window_set_decorated(window, FALSE);
  gtk_window_set_resizable(window, spec.resizable);
  if (spec.min_width > 0 || spec.min_height > 0) {
    GdkGeometry geometry{};
    geometry.min_width = spec.min_width;
    geometry.min_height = spec.min_height;
    gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_focus_on_map(window, spec.focused);
  gtk_window_set_keep_above(window, spec.always_on_top);
  gtk_window_set_skip_taskbar_hint(window, spec.skip_taskbar);
  gtk_window_set_skip_pager_hint(window, spec.skip_taskbar);
  GdkPixbuf* icon = make_window_icon();
  gtk_window_set_icon(window, icon);
  g_object_unref(icon);
  if (spec.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(window));
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(GTK_WIDGET(window), rgba);
    gtk_widget_set_app_paintable(GTK_WIDGET(window), TRUE);
  }

  // The page fills the window; child web views float above it at the bounds the page gives,
  // each an overlay child of its own (a container spanning the window would cover the page).
  GtkWidget* overlay = gtk_overlay_new();
  w->children = overlay;
  g_signal_connect(overlay, "get-child-position", G_CALLBACK(on_child_position), nullptr);
  w->view = new_view(web_context_.get(), w->content.get());
  keep_on_app_page(w->view);
  w->deliveries->view = w->view;
  w->deliveries->event_key = context_.event_key;
  g_signal_connect(w->view, "create", G_CALLBACK(on_create_window), &app_.context().app);
  // The app's own page may open addresses from code that runs after an await (no longer
  // inside the click); they all end in the system browser above, never in a window here.
  webkit_settings_set_javascript_can_open_windows_automatically(webkit_web_view_get_settings(w->view), TRUE);
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(w->view), acceleration_);
  if (spec.transparent) {
    const GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(w->view, &clear);
  }
  if (!spec.resizable) gtk_widget_set_size_request(GTK_WIDGET(w->view), spec.width, spec.height);
  gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(w->view));
  gtk_container_add(GTK_CONTAINER(window), overlay);

  gtk_widget_add_events(GTK_WIDGET(w->view), GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_POINTER_MOTION_MASK);
  w->signals.push_back(connect_signal(w->view, "button-press-event", on_button_press, w.get()));
  w->signals.push_back(connect_signal(w->view, "button-release-event", on_button_release, w.get()));
  w->signals.push_back(connect_signal(w->view, "motion-notify-event", on_motion, w.get()));
  w->signals.push_back(connect_signal(window, "delete-event", on_delete, w.get()));
  w->signals.push_back(connect_signal(window, "destroy", on_destroy, w.get()));
  w->signals.push_back(connect_signal(w->view, "load-changed", on_load_changed, w.get()));

  // A window hidden at start gets its page when it is first shown: a page costs a web process
  // of its own, which a window nobody has seen does not need.
  if (spec.visible) {
    load_entry_page(*w);
  } else {
    w->signals.push_back(connect_signal(window, "map", on_first_map, w.get()));
  }
  gtk_widget_show_all(overlay);
  if (spec.visible) {
    gtk_widget_show(GTK_WIDGET(window));
    if (spec.focused) gtk_window_present(window);
  } else {
    // Realised but unmapped: ready to be shown, and findable by its title.
    gtk_widget_realize(GTK_WIDGET(window));
  }
  windows_.emplace(spec.label, std::move(w));
}

void Desktop::load_entry_page(Window& w) {
  if (w.page_requested || !w.view) return;
  w.page_requested = true;
  webkit_web_view_load_uri(w.view, std::string(kEntryPage).c_str());
}

void Desktop::on_first_map(GtkWidget*, gpointer self) {
  auto* w = static_cast<Window*>(self);
  w->desktop->load_entry_page(*w);
}

GtkWindow* Desktop::window(std::string_view label) const {
  auto it = windows_.find(label);
  return it == windows_.end() || !it->second->window ? nullptr : GTK_WINDOW(it->second->window);
}

WebKitWebView* Desktop::view(std::string_view label) const {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second->view;
}

WebKitWebView* Desktop::child_view(std::string_view window_label, std::string_view child_label) const {
  auto it = windows_.find(window_label);
  if (it == windows_.end()) return nullptr;
  auto child = it->second->child_views.find(child_label);
  return child == it->second->child_views.end() ? nullptr : child->second.view;
}

gboolean Desktop::on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer self) {
  auto* w = static_cast<Window*>(self);
  w->desktop->on_message(*w, value, reply);
  return TRUE;
}

void Desktop::on_message(Window& w, JSCValue* value, WebKitScriptMessageReply* reply) {
  auto pending = std::make_shared<PendingReply>(jsc_value_get_context(value), reply);
  if (!w.view || !jsc_value_is_string(value)) {
    pending->answer(reply_text(fail(kRequestRefused)));
    return;
  }
  // The message is read where the engine put it; a 1 MiB save is not copied once more. It is
  // read here, in one pass (a few milliseconds for a saved workspace): read on a worker, a
  // message that came in as the process exits met the reader's library state already torn down.
  std::unique_ptr<char, decltype(&g_free)> raw(jsc_value_to_string(value), g_free);
  const std::string_view text = raw ? std::string_view(raw.get()) : std::string_view();
  const char* uri = webkit_web_view_get_uri(w.view);
  auto message = read_bridge_message(text, context_.secret, uri ? uri : "");
  raw.reset();
  if (!message) {
    pending->answer(reply_text(fail(std::move(message.error()))));
    return;
  }
  switch (message->kind) {
    case MessageKind::Window:
      pending->answer(reply_text(window_op(w, message->name, message->args)));
      return;
    case MessageKind::Invoke:
      break;
  }
  ++in_flight_;
  app_.dispatch(message->name, std::move(message->args), false, [this, pending](CommandResult result) mutable {
    // Replies go back to the page on the main thread, whichever thread the command answered on.
    post_to_main([this, pending = std::move(pending), text = reply_bytes(std::move(result))] {
      pending->answer(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
      --in_flight_;
    });
  });
}

CommandResult Desktop::window_op(Window& w, std::string_view name, const Json& args) {
  const auto op = window_op_named(name);
  if (!op) return fail(window_op_refused(name));
  GtkWindow* window = w.window ? GTK_WINDOW(w.window) : nullptr;
  if (!window) return fail("The window is closed");
  switch (*op) {
    case WindowOp::Close:
      if (w.spec.label == kMainLabel) {
        post_to_main([this] { request_close(); });
      } else {
        post_to_main([window = w.window] { gtk_widget_destroy(window); });
      }
      return OrderedJson(nullptr);
    case WindowOp::Hide:
      gtk_widget_hide(w.window);
      return OrderedJson(nullptr);
    case WindowOp::Show:
      gtk_widget_show(w.window);
      return OrderedJson(nullptr);
    case WindowOp::Minimize:
      gtk_window_iconify(window);
      return OrderedJson(nullptr);
    case WindowOp::ToggleMaximize:
      if (gtk_window_is_maximized(window)) {
        gtk_window_unmaximize(window);
      } else {
        gtk_window_maximize(window);
      }
      return OrderedJson(nullptr);
    case WindowOp::IsMaximized:
      return OrderedJson(static_cast<bool>(gtk_window_is_maximized(window)));
    case WindowOp::StartDragging: {
      // A move drag needs the press that is still held: the page asks on mousedown, after the
      // view has seen that press.
      if (!w.last_press) return fail("No pointer press to drag from");
      const GdkEventButton& press = w.last_press->button;
      gtk_window_begin_move_drag(window, static_cast<gint>(press.button), static_cast<gint>(press.x_root),
                                 static_cast<gint>(press.y_root), press.time);
      return OrderedJson(nullptr);
    }
    case WindowOp::SetFocus:
      gtk_window_present(window);
      return OrderedJson(nullptr);
    case WindowOp::SetPosition: {
      auto x = int_arg(args, "x");
      if (!x) return fail(std::move(x.error()));
      auto y = int_arg(args, "y");
      if (!y) return fail(std::move(y.error()));
      gtk_window_move(window, *x, *y);
      return OrderedJson(nullptr);
    }
    case WindowOp::OpenEventStream:
      // A new ticket each time; the one before no longer opens anything.
      w.deliveries->stream_ticket = make_run_secret();
      return OrderedJson(w.deliveries->stream_ticket);
    case WindowOp::SetQuietPanes: {
      auto panes = args.find("panes");
      if (panes == args.end() || !panes->is_array()) return fail("invalid args `panes`: expected a list");
      std::set<std::string, std::less<>> quiet;
      for (const auto& pane : *panes) {
        if (pane.is_string()) quiet.insert(pane.get<std::string>());
      }
      const auto& d = w.deliveries;
      d->quiet.set_quiet(std::move(quiet), d->waiting);
      schedule_quiet_release(d);
      if (!d->waiting.empty()) schedule_send(d);
      return OrderedJson(nullptr);
    }
    case WindowOp::SetAlwaysOnTop: {
      auto value = bool_arg(args, "value");
      if (!value) return fail(std::move(value.error()));
      gtk_window_set_keep_above(window, *value);
      return OrderedJson(nullptr);
    }
    case WindowOp::WebviewCreate:
    case WindowOp::WebviewNavigate:
    case WindowOp::WebviewSetBounds:
    case WindowOp::WebviewShow:
    case WindowOp::WebviewHide:
    case WindowOp::WebviewClose:
    case WindowOp::WebviewBack:
    case WindowOp::WebviewForward:
    case WindowOp::WebviewReload:
      return child_op(w, name, args);
  }
  return fail(window_op_refused(name));
}

CommandResult Desktop::child_op(Window& w, std::string_view name, const Json& args) {
  const auto op = window_op_named(name);
  auto label = text_arg(args, "label");
  if (!label) return fail(std::move(label.error()));
  auto bounds = [&](WebKitWebView* view) -> Status {
    auto x = int_arg(args, "x");
    if (!x) return fail(std::move(x.error()));
    auto y = int_arg(args, "y");
    if (!y) return fail(std::move(y.error()));
    auto width = int_arg(args, "width");
    if (!width) return fail(std::move(width.error()));
    auto height = int_arg(args, "height");
    if (!height) return fail(std::move(height.error()));
    GtkWidget* widget = GTK_WIDGET(view);
    // The overlay asks for each child's rectangle (on_child_position); the page's bounds are
    // taken exactly, whatever size the web view would prefer.
    auto* bounds = static_cast<GdkRectangle*>(g_object_get_data(G_OBJECT(widget), kChildBounds));
    if (!bounds) {
      bounds = g_new0(GdkRectangle, 1);
      g_object_set_data_full(G_OBJECT(widget), kChildBounds, bounds, g_free);
    }
    // The page measures in device pixels (CSS pixels × devicePixelRatio); GTK places children
    // in logical pixels, which on a scaled display are `scale` device pixels each.
    const int scale = std::max(gtk_widget_get_scale_factor(w.children), 1);
    *bounds = GdkRectangle{*x / scale, *y / scale, std::max(*width / scale, 1), std::max(*height / scale, 1)};
    if (gtk_widget_get_parent(widget) != w.children) {
      gtk_overlay_add_overlay(GTK_OVERLAY(w.children), widget);
    } else {
      gtk_widget_queue_resize(widget);
    }
    return {};
  };

  if (op == WindowOp::WebviewCreate) {
    if (w.child_views.contains(*label)) return fail(fill("A webview with label `{}` already exists", *label));
    auto url = text_arg(args, "url");
    if (!url) return fail(std::move(url.error()));
    // Its own content manager with no message handler: pages shown in the browser panel never
    // reach the command channel.
    ChildView child;
    child.content = GRef<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
    child.view = new_view(panel_context_.get(), child.content.get());
    guard_panel_view(child.view, [this, label = *label](const std::string& uri) {
      emit(kViewAddressEvent, Json({{"label", label}, {"url", uri}}).dump(-1, ' ', false, Json::error_handler_t::replace));
    });
    if (auto placed = bounds(child.view); !placed) {
      g_object_ref_sink(child.view);
      g_object_unref(child.view);
      return fail(std::move(placed.error()));
    }
    gtk_widget_show(GTK_WIDGET(child.view));
    webkit_web_view_load_uri(child.view, url->c_str());
    w.child_views.emplace(*label, std::move(child));
    return OrderedJson(nullptr);
  }

  auto it = w.child_views.find(*label);
  if (it == w.child_views.end()) return fail(fill("Webview `{}` not found", *label));
  WebKitWebView* view = it->second.view;
  switch (*op) {
    case WindowOp::WebviewNavigate: {
      auto url = text_arg(args, "url");
      if (!url) return fail(std::move(url.error()));
      webkit_web_view_load_uri(view, url->c_str());
      break;
    }
    case WindowOp::WebviewSetBounds:
      if (auto placed = bounds(view); !placed) return fail(std::move(placed.error()));
      break;
    case WindowOp::WebviewShow:
      gtk_widget_show(GTK_WIDGET(view));
      break;
    case WindowOp::WebviewHide:
      gtk_widget_hide(GTK_WIDGET(view));
      break;
    case WindowOp::WebviewClose:
      gtk_widget_destroy(GTK_WIDGET(view));
      w.child_views.erase(it);
      break;
    case WindowOp::WebviewBack:
      webkit_web_view_go_back(view);
      break;
    case WindowOp::WebviewForward:
      webkit_web_view_go_forward(view);
      break;
    case WindowOp::WebviewReload:
      webkit_web_view_reload(view);
      break;
    default:
      return fail(window_op_refused(name));
  }
  return OrderedJson(nullptr);
}

void Desktop::emit(const std::string& event, const std::string& payload_json) {
  deliver(NamedEvent{event, payload_json});
}

void Desktop::emit_terminal_output(std::string pane_id, std::uint64_t process_id, std::string data) {
  deliver(OutputEvent{std::move(pane_id), process_id, std::move(data)});
}

void Desktop::deliver(PageEvent event) {
  std::vector<Window*> pages;
  for (const auto& [label, w] : windows_) {
    if (!w->view) continue;
    const char* uri = webkit_web_view_get_uri(w->view);
    if (uri && is_app_uri(uri)) pages.push_back(w.get());
  }
  for (std::size_t i = 0; i < pages.size(); ++i) {
    const auto& deliveries = pages[i]->deliveries;
    PageEvent own = i + 1 < pages.size() ? PageEvent(event) : std::move(event);
    if (deliveries->quiet.hold(own, deliveries->waiting)) {
      schedule_quiet_release(deliveries);
    } else {
      queue_page_event(deliveries->waiting, std::move(own));
    }
    if (!deliveries->waiting.empty()) schedule_send(deliveries);
  }
}

void Desktop::schedule_quiet_release(const std::shared_ptr<Deliveries>& d) {
  if (d->quiet_timer != 0 || !d->quiet.holding()) return;
  using Weak = std::weak_ptr<Deliveries>;
  d->quiet_timer = g_timeout_add_full(
      G_PRIORITY_DEFAULT, kQuietOutputMs,
      [](gpointer data) -> gboolean {
        auto deliveries = static_cast<Weak*>(data)->lock();
        if (!deliveries) return G_SOURCE_REMOVE;
        deliveries->quiet_timer = 0;
        deliveries->quiet.release_all(deliveries->waiting);
        if (!deliveries->waiting.empty()) schedule_send(deliveries);
        return G_SOURCE_REMOVE;
      },
      new Weak(d), [](gpointer data) { delete static_cast<Weak*>(data); });
}

void Desktop::schedule_send(const std::shared_ptr<Deliveries>& d) {
  if (!d->stream) return send_waiting(d);
  // Into the stream once the events that come together (the posts of one main loop turn) are
  // all queued, so a pane's output among them is gathered into fewer frames.
  if (d->send_scheduled) return;
  d->send_scheduled = true;
  post_to_main([weak = std::weak_ptr<Deliveries>(d)] {
    auto deliveries = weak.lock();
    if (!deliveries) return;
    deliveries->send_scheduled = false;
    send_waiting(deliveries);
  });
}

void Desktop::send_waiting(const std::shared_ptr<Deliveries>& d) {
  if (d->stream && !d->stream->broken()) {
    // Script calls still on their way go first: the stream must not pass them.
    if (d->in_flight > 0) return;
    while (d->stream->has_room() && !d->waiting.empty()) {
      d->stream->send(d->waiting.front());
      d->waiting.pop_front();
    }
    if (!d->stream->broken()) return;
  }
  // A stream the page no longer reads (its request was cancelled): script calls again.
  d->stream.reset();
  while (d->view && d->in_flight < kDeliveriesInFlight && !d->waiting.empty()) {
    PageEvent event = std::move(d->waiting.front());
    d->waiting.pop_front();
    // Queued for the app's page: a page elsewhere (it never navigates away) gets none of it.
    const char* uri = webkit_web_view_get_uri(d->view);
    if (!uri || !is_app_uri(uri)) continue;
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&builder, "{sv}", "k", g_variant_new_string(d->event_key.c_str()));
    const char* body = kDeliverEventBody;
    if (auto* output = std::get_if<OutputEvent>(&event); output && !fits_string_argument(*output)) {
      event = NamedEvent{"terminal-output", output_payload_json(*output)};
    }
    if (auto* output = std::get_if<OutputEvent>(&event)) {
      body = kDeliverOutputBody;
      g_variant_builder_add(&builder, "{sv}", "i", g_variant_new_string(output->pane_id.c_str()));
      g_variant_builder_add(&builder, "{sv}", "n", g_variant_new_uint64(output->process_id));
      g_variant_builder_add(&builder, "{sv}", "d", trusted_text(std::move(output->data)));
    } else {
      auto& named = std::get<NamedEvent>(event);
      g_variant_builder_add(&builder, "{sv}", "e", g_variant_new_string(named.name.c_str()));
      g_variant_builder_add(&builder, "{sv}", "p", trusted_text(std::move(named.payload_json)));
    }
    // The body is one of two short fixed texts: WebKit keeps the source of scripts it
    // evaluates, so a payload spliced into the script would grow the page's memory for good.
    // Held here and let go after the call: WebKit does not take the floating reference of the
    // arguments, so handed over floating every event's payload stayed in memory for good.
    GVariant* arguments = g_variant_ref_sink(g_variant_builder_end(&builder));
    ++d->in_flight;
    webkit_web_view_call_async_javascript_function(d->view, body, -1, arguments, nullptr, nullptr, nullptr,
                                                   on_delivered, new Delivered{d, d->page});
    g_variant_unref(arguments);
  }
}

void Desktop::open_event_stream(WebKitURISchemeRequest* request, std::string_view ticket) {
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  Window* owner = nullptr;
  for (const auto& [label, w] : windows_) {
    if (w->view && w->view == view) owner = w.get();
  }
  const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
  if (!owner || !uri || !is_app_uri(uri) || owner->deliveries->stream_ticket.empty() ||
      !same_secret(owner->deliveries->stream_ticket, ticket)) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, kRequestRefused);
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  owner->deliveries->stream_ticket.clear();
  auto d = owner->deliveries;
  auto stream = EventStream::open(request, [weak = std::weak_ptr<Deliveries>(d)] {
    if (auto deliveries = weak.lock()) send_waiting(deliveries);
  });
  if (!stream) return;
  d->stream = std::move(*stream);
  send_waiting(d);
}

void Desktop::on_delivered(GObject* view, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Delivered> delivered(static_cast<Delivered*>(data));
  GError* error = nullptr;
  if (JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error)) {
    g_object_unref(value);
  }
  if (error) g_error_free(error);
  auto d = delivered->deliveries.lock();
  if (!d || d->page != delivered->page) return;
  --d->in_flight;
  send_waiting(d);
}

void Desktop::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  if (event != WEBKIT_LOAD_COMMITTED) return;
  auto* w = static_cast<Window*>(self);
  // What was handed to the page before is no longer waited for: a page that went (a reload, a
  // crashed web process) may never answer it.
  ++w->deliveries->page;
  w->deliveries->in_flight = 0;
  // The page that read the stream went: what it had not read goes with it, and so does the
  // terminal output still waiting for it (the new page shows its panes from the stored state
  // and never acknowledges output sent before it came); the other events stay.
  w->deliveries->stream.reset();
  w->deliveries->stream_ticket.clear();
  w->deliveries->quiet.clear();
  std::erase_if(w->deliveries->waiting, [](const PageEvent& e) { return std::holds_alternative<OutputEvent>(e); });
  send_waiting(w->deliveries);
  // A new main page never saw the output sent to the one before and will not acknowledge it:
  // the panes start counting afresh, or they would wait for it for ever.
  if (w->spec.label == kMainLabel) w->desktop->app_.page_replaced();
}

gboolean Desktop::on_button_press(GtkWidget*, GdkEventButton* event, gpointer self) {
  auto* w = static_cast<Window*>(self);
  if (event->type != GDK_BUTTON_PRESS) return FALSE;
  if (w->last_press) gdk_event_free(w->last_press);
  w->last_press = gdk_event_copy(reinterpret_cast<GdkEvent*>(event));
  GtkWindow* window = GTK_WINDOW(w->window);
  if (event->button == GDK_BUTTON_PRIMARY && w->spec.resizable && !gtk_window_is_maximized(window)) {
    if (auto edge = edge_at(window, event->x, event->y)) {
      gtk_window_begin_resize_drag(window, *edge, static_cast<gint>(event->button), static_cast<gint>(event->x_root),
                                   static_cast<gint>(event->y_root), event->time);
      return TRUE;
    }
  }
  return FALSE;
}

gboolean Desktop::on_button_release(GtkWidget*, GdkEventButton*, gpointer self) {
  // A drag may only start from a press that is still held.
  auto* w = static_cast<Window*>(self);
  if (w->last_press) gdk_event_free(w->last_press);
  w->last_press = nullptr;
  return FALSE;
}

gboolean Desktop::on_motion(GtkWidget* widget, GdkEventMotion* event, gpointer self) {
  auto* w = static_cast<Window*>(self);
  GtkWindow* window = GTK_WINDOW(w->window);
  std::optional<GdkWindowEdge> edge;
  if (w->spec.resizable && !gtk_window_is_maximized(window)) edge = edge_at(window, event->x, event->y);
  GdkWindow* target = gtk_widget_get_window(widget);
  if (edge) {
    GdkCursor* cursor = gdk_cursor_new_from_name(gtk_widget_get_display(widget), cursor_for(*edge));
    gdk_window_set_cursor(target, cursor);
    if (cursor) g_object_unref(cursor);
    w->edge_cursor = true;
    return TRUE;
  }
  if (w->edge_cursor) {
    gdk_window_set_cursor(target, nullptr);
    w->edge_cursor = false;
  }
  return FALSE;
}

gboolean Desktop::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* w = static_cast<Window*>(self);
  // Closing `main` quits, even though the hidden overlay window still exists.
  if (w->spec.label == kMainLabel) {
    w->desktop->request_close();
    return TRUE;
  }
  return FALSE;
}

void Desktop::on_destroy(GtkWidget*, gpointer self) {
  auto* w = static_cast<Window*>(self);
  const bool was_main = w->spec.label == kMainLabel;
  w->window = nullptr;
  w->view = nullptr;
  w->deliveries->view = nullptr;
  w->deliveries->waiting.clear();
  w->deliveries->stream.reset();
  w->child_views.clear();
  if (was_main) w->desktop->quit();
}

void Desktop::request_close() {
  if (quitting_ || asking_close_) return;
  asking_close_ = true;
  close_after_asking(view(kMainLabel), window(kMainLabel), [this] { quit(); }, [this] { asking_close_ = false; });
}

void Desktop::quit() {
  if (quitting_) return;
  quitting_ = true;
  // The page saves what it has not saved yet when it is hidden or unloads; tell it the page is
  // going before the windows go, and start the drain once that script has run, so the save it
  // starts is already counted in flight.
  auto* page = view(kMainLabel);
  if (page == nullptr) {
    hide_windows_and_drain(nullptr);
    return;
  }
  // The page's answer may come after quitting ended (the deadline): the flag outlives both.
  auto settled = std::make_shared<bool>(false);
  webkit_web_view_call_async_javascript_function(
      page, kPageGoingBody, -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject*, GAsyncResult*, gpointer data) {
        std::unique_ptr<std::shared_ptr<bool>> flag(static_cast<std::shared_ptr<bool>*>(data));
        **flag = true;
      },
      new std::shared_ptr<bool>(settled));
  hide_windows_and_drain(std::move(settled));
}

void Desktop::hide_windows_and_drain(std::shared_ptr<bool> page_settled) {
  for (auto& [label, w] : windows_) {
    if (w->window) gtk_widget_hide(w->window);
  }
  // The page's last save and the requests still being answered get a bounded time to finish.
  struct Drain {
    Desktop* desktop;
    gint64 deadline;
    std::shared_ptr<bool> page_settled;  // null: no page to wait for
  };
  auto* drain = new Drain{this, g_get_monotonic_time() + static_cast<gint64>(kQuitDrainMs) * 1000,
                          std::move(page_settled)};
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, kQuitPollMs,
      [](gpointer data) -> gboolean {
        auto* d = static_cast<Drain*>(data);
        const bool page_busy = d->page_settled && !*d->page_settled;
        if ((page_busy || d->desktop->in_flight_.load() > 0) && g_get_monotonic_time() < d->deadline) {
          return G_SOURCE_CONTINUE;
        }
        d->desktop->finish_quit();
        return G_SOURCE_REMOVE;
      },
      drain, [](gpointer data) { delete static_cast<Drain*>(data); });
}

void Desktop::finish_quit() {
  // Text copied in the app stays available when a clipboard manager runs.
  gtk_clipboard_store(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
  if (quit_action_) quit_action_();
}

}  // namespace tandrel::gtk
