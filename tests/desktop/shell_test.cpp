// The desktop shell in this process, on a private X display: both windows with the embedded
// page, the command channel from the page to the command table and back, events to the page,
// and the refusal of everything that is not the app's own top frame.
#include <gtest/gtest.h>

#include <malloc.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "desktop/desktop_app.h"
#include "desktop/harness.h"
#include "desktop/web_server.h"
#include "app/app.h"
#include "lib/environment.h"
#include "lib/json_text.h"
#include "lib/process.h"
#include "platform/gtk/assets.h"
#include "platform/gtk/bridge.h"
#include "platform/gtk/gtk_shell.h"
#include "support/temp_dir.h"
#include "terminal/manager.h"
#include "terminal/output_flow.h"
#include "terminal/processes.h"

namespace tandrel {
namespace {

using test::run_script;

class DesktopShellTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto& desktop = test::open_desktop_app();
    shell_ = desktop.shell;
    app_ = desktop.app;
    ASSERT_TRUE(test::wait_loaded(main_view(), std::string(gtk::kEntryPage)));
    // What the hidden overlay had asked for once the main page was up.
    const char* uri = webkit_web_view_get_uri(shell_->desktop()->view(gtk::kOverlayLabel));
    overlay_uri_at_start_ = uri ? uri : "";
  }

  static WebKitWebView* main_view() { return shell_->desktop()->view(gtk::kMainLabel); }

  // The overlay's view with its page loaded: the window is shown once (its first use loads the
  // page) and hidden again, as it is at start.
  static WebKitWebView* overlay_view() {
    WebKitWebView* view = shell_->desktop()->view(gtk::kOverlayLabel);
    const char* uri = webkit_web_view_get_uri(view);
    if (!uri || std::string(uri) != gtk::kEntryPage) {
      g_signal_connect(view, "resource-load-started",
                       G_CALLBACK(+[](WebKitWebView*, WebKitWebResource*, WebKitURIRequest* request, gpointer) {
                         overlay_fetched_.emplace_back(webkit_uri_request_get_uri(request));
                       }),
                       nullptr);
      GtkWidget* window = GTK_WIDGET(shell_->desktop()->window(gtk::kOverlayLabel));
      gtk_widget_show(window);
      EXPECT_TRUE(test::wait_loaded(view, std::string(gtk::kEntryPage)));
      gtk_widget_hide(window);
    }
    return view;
  }

  // Runs `body` in the main page and parses the JSON text it returns.
  static Json page(const std::string& body) {
    auto result = run_script(main_view(), body);
    EXPECT_TRUE(result.ok) << result.value;
    if (!result.ok) return nullptr;
    auto parsed = parse_json_text(result.value);
    EXPECT_TRUE(parsed.has_value()) << result.value;
    return parsed ? *parsed : Json(nullptr);
  }

  // Invokes a command from the page; {"ok": value} or {"error": message}.
  static Json invoke(const std::string& cmd, const Json& args) {
    return page("try { return JSON.stringify({ok: await window.__TANDREL__.invoke(" + Json(cmd).dump() + ", " +
                args.dump() + ")}); } catch (e) { return JSON.stringify({error: e}); }");
  }

  static Json window_op(const std::string& op, const Json& args) {
    return page("try { return JSON.stringify({ok: await window.__TANDREL__.window(" + Json(op).dump() + ", " +
                args.dump() + ")}); } catch (e) { return JSON.stringify({error: e}); }");
  }

  static inline std::string overlay_uri_at_start_;
  static inline std::vector<std::string> overlay_fetched_;  // what the overlay's page asked for
  static inline GtkShell* shell_ = nullptr;
  static inline App* app_ = nullptr;
};

TEST_F(DesktopShellTest, EachPageLearnsItsWindowLabel) {
  EXPECT_EQ(page("return JSON.stringify(window.__TANDREL__.windowLabel)"), "main");
  auto overlay = run_script(overlay_view(), "return JSON.stringify(window.__TANDREL__.windowLabel)");
  ASSERT_TRUE(overlay.ok) << overlay.value;
  EXPECT_EQ(overlay.value, "\"voice-overlay\"");
}

TEST_F(DesktopShellTest, HiddenOverlayLoadsItsPageWhenFirstShown) {
  // Nothing shows the overlay at start, so it has no page (and no web process) then.
  EXPECT_EQ(overlay_uri_at_start_, "");
  WebKitWebView* overlay = overlay_view();
  EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(shell_->desktop()->window(gtk::kOverlayLabel))));
  // Its page is transparent and renders nothing until an active overlay state arrives.
  auto shown = run_script(overlay,
                          "const mounted = () => document.documentElement.classList.contains('voice-overlay-document');"
                          "for (let i = 0; i < 400 && !mounted(); i++) await new Promise(r => setTimeout(r, 50));"
                          "return JSON.stringify([mounted(), document.getElementById('root').textContent])");
  ASSERT_TRUE(shown.ok) << shown.value;
  const std::string web_root = TANDREL_WEB_ROOT;
  if (!web_root.ends_with("web/dist")) GTEST_SKIP() << "the stand-in page has no overlay of its own";
  EXPECT_EQ(parse_json_text(shown.value).value(), Json::array({true, ""}));
  // It fetches only what it shows: its own code, not the application's (whose first screen is
  // the welcome screen).
  bool fetched_overlay_code = false;
  for (const auto& uri : overlay_fetched_) {
    // The page's event stream is not a file of the front end.
    if (!gtk::is_app_uri(uri) || uri.starts_with(std::string(gtk::kAppOrigin) + gtk::kEventStreamPath)) continue;
    auto asset = gtk::serve_asset(uri.substr(gtk::kAppOrigin.size()));
    ASSERT_TRUE(asset.has_value()) << uri;
    fetched_overlay_code = fetched_overlay_code || asset->bytes.find("voice-overlay-state") != std::string::npos;
    EXPECT_EQ(asset->bytes.find("Build the future."), std::string::npos) << uri << " holds the application";
  }
  EXPECT_TRUE(fetched_overlay_code);
}

TEST_F(DesktopShellTest, WindowsHaveTheirGeometryAndStyles) {
  GtkWindow* main = shell_->desktop()->window(gtk::kMainLabel);
  GtkWindow* overlay = shell_->desktop()->window(gtk::kOverlayLabel);
  ASSERT_NE(main, nullptr);
  ASSERT_NE(overlay, nullptr);
  EXPECT_STREQ(gtk_window_get_title(main), "Tandrel");
  EXPECT_STREQ(gtk_window_get_title(overlay), "Voice Capture");
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(main)));
  EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(overlay)));
  EXPECT_FALSE(gtk_window_get_decorated(main));
  EXPECT_FALSE(gtk_window_get_decorated(overlay));
  EXPECT_TRUE(gtk_window_get_resizable(main));
  EXPECT_FALSE(gtk_window_get_resizable(overlay));
  EXPECT_TRUE(gtk_window_get_skip_taskbar_hint(overlay));
  EXPECT_FALSE(gtk_window_get_skip_taskbar_hint(main));
  EXPECT_FALSE(gtk_window_get_focus_on_map(overlay));
  EXPECT_NE(gtk_window_get_icon(main), nullptr);
  // The page itself paints the window (dark), nothing of GTK's light theme covers it.
  auto pixel_is_dark = [&] {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(main));
    GdkPixbuf* shot = gdk ? gdk_pixbuf_get_from_window(gdk, 700, 500, 1, 1) : nullptr;
    if (!shot) return false;
    const guchar* p = gdk_pixbuf_get_pixels(shot);
    const bool dark = p[0] < 60 && p[1] < 60 && p[2] < 60;
    g_object_unref(shot);
    return dark;
  };
  EXPECT_TRUE(test::pump_until(pixel_is_dark, std::chrono::seconds(20)));
  // Transparent: an RGBA visual when the screen has one, and a clear page background.
  GdkRGBA background;
  webkit_web_view_get_background_color(overlay_view(), &background);
  EXPECT_EQ(background.alpha, 0.0);
}

TEST_F(DesktopShellTest, InvokeReachesTheCommandTableAndReplies) {
  // Clipboard write then read through the real commands (task-run, answered on a worker and
  // marshalled back to the main thread).
  const std::string text = "Grüße\r\nzweite Zeile \xF0\x9F\x98\x80 end";
  EXPECT_EQ(invoke("write_clipboard_text", {{"text", text}}), Json({{"ok", nullptr}}));
  EXPECT_EQ(invoke("read_clipboard_text", Json::object()), Json({{"ok", text}}));
  EXPECT_EQ(invoke("write_clipboard_text", {{"text", ""}}), Json({{"ok", nullptr}}));
  EXPECT_EQ(invoke("read_clipboard_text", Json::object()), Json({{"ok", ""}}));

  // Dispatch errors come back as the rejection's message string.
  EXPECT_EQ(invoke("no_such_command", Json::object()), Json({{"error", "Command no_such_command not found"}}));
  EXPECT_EQ(invoke("write_clipboard_text", Json::object()),
            Json({{"error",
                   "invalid args `text` for command `write_clipboard_text`: command write_clipboard_text missing "
                   "required key text"}}));
}

TEST_F(DesktopShellTest, LoneSurrogateFromThePageBecomesReplacementCharacter) {
  // JSON.stringify writes a lone surrogate as the escape "\ud800": it arrives as U+FFFD.
  auto written = page(
      "try { await window.__TANDREL__.invoke('write_clipboard_text', {text: 'a\\uD800b'});"
      " return JSON.stringify(await window.__TANDREL__.invoke('read_clipboard_text')); }"
      " catch (e) { return JSON.stringify({error: e}); }");
  EXPECT_EQ(written, "a\xEF\xBF\xBD" "b");
}

TEST_F(DesktopShellTest, RepliesOfConcurrentRequestsReachTheirOwnPromises) {
  auto replies = page(
      "const names = Array.from({length: 40}, (_, i) => 'missing_' + i);"
      "const out = await Promise.all(names.map(n => window.__TANDREL__.invoke(n).then(() => 'resolved', e => e)));"
      "return JSON.stringify(out);");
  ASSERT_TRUE(replies.is_array());
  ASSERT_EQ(replies.size(), 40u);
  for (std::size_t i = 0; i < replies.size(); ++i) {
    EXPECT_EQ(replies[i], "Command missing_" + std::to_string(i) + " not found");
  }
}

TEST_F(DesktopShellTest, WindowOperationsOutsideThePermissionSetAreRefused) {
  struct Case {
    std::string op;
    Json args;
    Json expected;
  };
  const Case cases[] = {
      {"isMaximized", Json::object(), Json({{"ok", false}})},
      {"setAlwaysOnTop", {{"value", false}}, Json({{"ok", nullptr}})},
      {"setAlwaysOnTop", {{"value", "yes"}}, Json({{"error", "invalid args `value`: expected a boolean"}})},
      {"setPosition", {{"x", 10}}, Json({{"error", "invalid args `y`: expected a number"}})},
      {"setQuietPanes", {{"panes", Json::array({"pane-a", "pane-b"})}}, Json({{"ok", nullptr}})},
      {"setQuietPanes", {{"panes", "pane-a"}}, Json({{"error", "invalid args `panes`: expected a list"}})},
      {"setTitle", {{"title", "x"}}, Json({{"error", "Window operation setTitle is not allowed"}})},
      {"setFocusable", Json::object(), Json({{"error", "Window operation setFocusable is not allowed"}})},
      {"eval", Json::object(), Json({{"error", "Window operation eval is not allowed"}})},
      {"webviewNavigate", {{"label", "nothing"}, {"url", "about:blank"}}, Json({{"error", "Webview `nothing` not found"}})},
      // Without a held pointer press there is nothing to drag from.
      {"startDragging", Json::object(), Json({{"error", "No pointer press to drag from"}})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(window_op(c.op, c.args), c.expected) << c.op;
  }
}

// Sends a synthetic pointer button event to a widget, as the view receives real ones.
void send_button(GtkWidget* widget, GdkEventType type, double x, double y) {
  GdkEvent* event = gdk_event_new(type);
  event->button.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(widget)));
  event->button.button = GDK_BUTTON_PRIMARY;
  event->button.x = x;
  event->button.y = y;
  event->button.x_root = x;
  event->button.y_root = y;
  event->button.time = GDK_CURRENT_TIME;
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(widget));
  gdk_event_set_device(event, gdk_seat_get_pointer(seat));
  gtk_widget_event(widget, event);
  gdk_event_free(event);
}

TEST_F(DesktopShellTest, MoveDragStartsOnlyFromAHeldPress) {
  GtkWidget* view = GTK_WIDGET(main_view());
  send_button(view, GDK_BUTTON_PRESS, 400, 12);
  EXPECT_EQ(window_op("startDragging", Json::object()), Json({{"ok", nullptr}}));
  send_button(view, GDK_BUTTON_RELEASE, 400, 12);
  EXPECT_EQ(window_op("startDragging", Json::object()), Json({{"error", "No pointer press to drag from"}}));
}

TEST_F(DesktopShellTest, EventsReachListenersInOrder) {
  page(
      "window.__got = [];"
      "window.__stop = window.__TANDREL__.listen('probe-event', p => window.__got.push(p));"
      "window.__TANDREL__.listen('other-event', p => window.__got.push({other: true}));"
      "return 'null';");
  // Emitted from another thread, as terminal output is; large payloads travel as arguments.
  const std::string big(70 * 1024, 'x');
  std::thread emitter([&] {
    for (int i = 0; i < 50; ++i) {
      OrderedJson payload = OrderedJson::object();
      payload["n"] = i;
      payload["data"] = i % 10 == 0 ? big : std::string("chunk \xE2\x9C\x93 ") + std::to_string(i);
      shell_->emit("probe-event", payload);
    }
  });
  emitter.join();
  ASSERT_TRUE(test::pump_until([&] { return page("return JSON.stringify(window.__got.length)") == 50; }));
  auto got = page("return JSON.stringify(window.__got.map(p => [p.n, p.data.length, p.data.slice(0, 7)]))");
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(got[i][0], i);
    if (i % 10 == 0) {
      EXPECT_EQ(got[i][1], big.size());
    } else {
      EXPECT_EQ(got[i][2], "chunk \xE2\x9C\x93");
    }
  }
  // Unlisten stops delivery; the overlay page gets the same events.
  page("window.__stop(); return 'null';");
  auto overlay = run_script(overlay_view(),
                            "window.__seen = []; window.__TANDREL__.listen('probe-event', p => window.__seen.push(p.n));"
                            " return 'null';");
  ASSERT_TRUE(overlay.ok);
  shell_->emit("probe-event", OrderedJson{{"n", 99}, {"data", ""}});
  shell_->emit("probe-event", OrderedJson{{"n", 100}, {"data", ""}});
  ASSERT_TRUE(test::pump_until([&] {
    auto seen = run_script(overlay_view(), "return JSON.stringify(window.__seen)");
    return seen.ok && seen.value == "[99,100]";
  }));
  EXPECT_EQ(page("return JSON.stringify(window.__got.length)"), 50);
}

// Terminal output goes to the page as its fields, not as JSON text: whatever the text holds it
// arrives as it was sent, each pane's in order and none of it after the pane's status; what
// comes while the page has not yet run the delivery before is gathered into fewer events, with
// every character there for the page to acknowledge.
TEST_F(DesktopShellTest, TerminalOutputArrivesAsSentInOrderAndGatheredWhileThePageIsBehind) {
  page("window.__log = [];"
       "window.__offOutput = window.__TANDREL__.listen('terminal-output',"
       " p => window.__log.push(['output', p.paneId, p.processId, p.data]));"
       "window.__offStatus = window.__TANDREL__.listen('terminal-status',"
       " p => window.__log.push(['status', p.paneId, p.processId, p.status]));"
       "return 'null';");
  // What a JSON string escapes, line separators, characters outside the BMP, and a NUL, which a
  // string argument cannot carry (that text goes as JSON, in its place).
  const std::vector<std::string> pieces = {
      "plain text ",
      "quote \" backslash \\ slash / tab \t bell \x07 ",
      "\x1b[32m\xE2\x9C\x93\x1b[0m line\xE2\x80\xA8separator\xE2\x80\xA9 ",
      "wide \xE6\xBC\xA2\xE5\xAD\x97 emoji \xF0\x9F\x98\x80 ",
      std::string("nul \0 inside ", 14),
  };
  constexpr std::uint64_t kProcess = 7;
  std::map<std::string, std::string> sent;
  int emitted = 0;
  const auto emit_output = [&](const std::string& pane) {
    std::string text = pieces[emitted % pieces.size()] + std::to_string(emitted) + "\r\n";
    sent[pane] += text;
    shell_->emit_terminal_output(pane, kProcess, std::move(text));
    ++emitted;
  };
  // All emitted before the main loop runs again, so the page cannot have answered the first
  // delivery when the others come.
  for (int i = 0; i < 30; ++i) emit_output(i % 3 == 0 ? "pane-b" : "pane-a");
  shell_->emit("terminal-status",
               OrderedJson{{"paneId", "pane-a"}, {"processId", kProcess}, {"status", "exited"}, {"message", nullptr}});
  for (int i = 0; i < 10; ++i) emit_output("pane-b");

  const auto chars = [](const std::string& text) { return static_cast<long>(terminal::utf16_length(text)); };
  // What the page acknowledges: the length of every text it got, in UTF-16 code units, as the
  // native side counts what it sent.
  const long expected = chars(sent["pane-a"]) + chars(sent["pane-b"]);
  ASSERT_TRUE(test::pump_until([&] {
    return page("return JSON.stringify(window.__log.reduce((n, e) => n + (e[0] === 'output' ? e[3].length : 0), 0))") ==
           expected;
  }));
  const Json log = page("window.__offOutput(); window.__offStatus(); return JSON.stringify(window.__log)");
  std::map<std::string, std::string> got;
  int outputs = 0;
  bool a_ended = false;
  for (const auto& entry : log) {
    const std::string pane = entry[1];
    EXPECT_EQ(entry[2], kProcess) << "the process id arrives as a number";
    if (entry[0] == "status") {
      a_ended = true;
      EXPECT_EQ(got["pane-a"], sent["pane-a"]) << "pane-a's output must all come before its status";
      continue;
    }
    EXPECT_FALSE(pane == "pane-a" && a_ended) << "pane-a's output came after its status";
    got[pane] += entry[3].get<std::string>();
    ++outputs;
  }
  EXPECT_TRUE(a_ended);
  for (const char* pane : {"pane-a", "pane-b"}) {
    EXPECT_EQ(got[pane], sent[pane]) << pane;
  }
  EXPECT_LT(outputs, emitted) << "nothing was gathered while the page had not answered";
}

// A reloaded page reads a stream of its own: none of the output meant for the page before it
// reaches it, even what was still waiting when the reload came, and what comes after arrives
// whole and as bytes.
TEST_F(DesktopShellTest, AReloadedPageGetsNoOutputMeantForThePageBefore) {
  const std::string before(64 * 1024, 'b');
  for (int i = 0; i < 200; ++i) shell_->emit_terminal_output("stale-pane", 3, before);
  webkit_web_view_reload(main_view());
  ASSERT_TRUE(test::wait_loaded(main_view(), std::string(gtk::kEntryPage)));
  page("window.__after = [];"
       "window.__TANDREL__.listen('terminal-output', p => window.__after.push([p.paneId, p.bytes instanceof Uint8Array,"
       " p.data]));"
       "return 'null';");
  const std::string after = "after the reload æ¼¢ð";
  shell_->emit_terminal_output("fresh-pane", 4, after);
  ASSERT_TRUE(test::pump_until([&] {
    return page("return JSON.stringify(window.__after.some(e => e[0] === 'fresh-pane'))") == true;
  }));
  EXPECT_EQ(page("return JSON.stringify(window.__after)"), Json::array({Json::array({"fresh-pane", true, after})}));
}

TEST_F(DesktopShellTest, FramesInsideThePageCannotRunCommands) {
  test::WebServer server;
  ASSERT_EQ(invoke("write_clipboard_text", {{"text", "before"}}), Json({{"ok", nullptr}}));
  // A frame of another origin (what a web site in the page would be) posts to the handler with
  // no secret and with a guessed one; it cannot read the parent's bridge either.
  auto frame = page("const echo = " + Json(server.url("/echo?html=")).dump() + ";" + R"JS(
    const probe = `<script>
      (async () => {
        const handlers = window.webkit && window.webkit.messageHandlers;
        const h = handlers && handlers.tandrel;
        const out = {ownBridge: typeof window.__TANDREL__, handler: !!h, replies: []};
        try { out.parentBridge = typeof parent.__TANDREL__; } catch (e) { out.parentBridge = 'blocked'; }
        if (h) {
          const attempts = [
            {kind: 'invoke', cmd: 'write_clipboard_text', args: {text: 'from-frame'}},
            {secret: '0'.repeat(64), kind: 'invoke', cmd: 'write_clipboard_text', args: {text: 'from-frame'}},
            {secret: '0'.repeat(64), kind: 'window', op: 'hide', args: {}},
          ];
          for (const m of attempts) {
            try { out.replies.push(JSON.parse(await h.postMessage(JSON.stringify(m)))); }
            catch (e) { out.replies.push({threw: String(e)}); }
          }
        }
        parent.postMessage(JSON.stringify(out), '*');
      })();
    <\/script>`;
    const got = new Promise(resolve => window.addEventListener('message', e => resolve(e.data), {once: true}));
    const frame = document.createElement('iframe');
    frame.src = echo + encodeURIComponent(probe);
    document.body.appendChild(frame);
    return await got;
  )JS");
  EXPECT_EQ(frame["ownBridge"], "undefined");
  EXPECT_EQ(frame["parentBridge"], "blocked");
  for (const auto& reply : frame["replies"]) {
    EXPECT_EQ(reply, Json({{"error", "Request refused"}}));
  }
  // A frame of the app's own page gets no bridge of its own: the script is for the top frame.
  auto own = page(R"JS(
    const frame = document.createElement('iframe');
    const loaded = new Promise(resolve => frame.addEventListener('load', resolve, {once: true}));
    frame.src = '/index.html';
    document.body.appendChild(frame);
    await loaded;
    return JSON.stringify(typeof frame.contentWindow.__TANDREL__);
  )JS");
  EXPECT_EQ(own, "undefined");
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(shell_->desktop()->window(gtk::kMainLabel))));
  EXPECT_EQ(invoke("read_clipboard_text", Json::object()), Json({{"ok", "before"}}));
}

TEST_F(DesktopShellTest, ChildWebViewsCannotRunCommands) {
  test::WebServer server;
  ASSERT_EQ(window_op("webviewCreate", {{"label", "probe"},
                                        {"url", server.url("/page")},
                                        {"x", 20},
                                        {"y", 40},
                                        {"width", 320},
                                        {"height", 200}}),
            Json({{"ok", nullptr}}));
  EXPECT_EQ(window_op("webviewCreate", {{"label", "probe"}, {"url", "about:blank"}, {"x", 0}, {"y", 0},
                                        {"width", 1}, {"height", 1}}),
            Json({{"error", "A webview with label `probe` already exists"}}));
  WebKitWebView* child = shell_->desktop()->child_view(gtk::kMainLabel, "probe");
  ASSERT_NE(child, nullptr);
  ASSERT_TRUE(test::wait_loaded(child, server.url("/page")));
  // It covers exactly its bounds; the page keeps the rest of the window.
  auto allocated = [](GtkWidget* widget, int x, int y, int width, int height) {
    GtkWidget* top = gtk_widget_get_toplevel(widget);
    int at_x = -1, at_y = -1;
    if (!gtk_widget_translate_coordinates(widget, top, 0, 0, &at_x, &at_y)) return false;
    return at_x == x && at_y == y && gtk_widget_get_allocated_width(widget) == width &&
           gtk_widget_get_allocated_height(widget) == height;
  };
  EXPECT_TRUE(test::pump_until([&] { return allocated(GTK_WIDGET(child), 20, 40, 320, 200); }));
  EXPECT_TRUE(allocated(GTK_WIDGET(main_view()), 0, 0, 1500, 950));
  const std::string reach =
      "return JSON.stringify({bridge: typeof window.__TANDREL__,"
      " handler: typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tandrel)})";
  auto probe = run_script(child, reach);
  ASSERT_TRUE(probe.ok) << probe.value;
  EXPECT_EQ(parse_json_text(probe.value).value(), Json({{"bridge", "undefined"}, {"handler", "undefined"}}));

  // Asked for the app's own page, it stays on the page it shows, still without a channel.
  ASSERT_EQ(window_op("webviewNavigate", {{"label", "probe"}, {"url", std::string(gtk::kEntryPage)}}),
            Json({{"ok", nullptr}}));
  ASSERT_EQ(window_op("webviewNavigate", {{"label", "probe"}, {"url", server.url("/page?again")}}),
            Json({{"ok", nullptr}}));
  ASSERT_TRUE(test::wait_loaded(child, server.url("/page?again")));
  probe = run_script(child, reach);
  ASSERT_TRUE(probe.ok) << probe.value;
  EXPECT_EQ(parse_json_text(probe.value).value(), Json({{"bridge", "undefined"}, {"handler", "undefined"}}));

  EXPECT_EQ(window_op("webviewSetBounds", {{"label", "probe"}, {"x", 5}, {"y", 6}, {"width", 100}, {"height", 80}}),
            Json({{"ok", nullptr}}));
  EXPECT_TRUE(test::pump_until([&] { return allocated(GTK_WIDGET(child), 5, 6, 100, 80); }));
  EXPECT_EQ(window_op("webviewClose", {{"label", "probe"}}), Json({{"ok", nullptr}}));
  EXPECT_EQ(shell_->desktop()->child_view(gtk::kMainLabel, "probe"), nullptr);
}

TEST_F(DesktopShellTest, WebAddressesOpenedInANewWindowGoToTheSystemBrowser) {
  // A stand-in xdg-open first on PATH records the address it was given.
  test::TempDir dir;
  const auto bin = dir.path() / "bin";
  dir.write("bin/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"$XDG_OPEN_RECORD\"\n");
  std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
  const auto record = dir.path() / "record.txt";
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
  setenv("XDG_OPEN_RECORD", record.c_str(), 1);

  page("window.open('https://example.test/account?from=app', '_blank', 'noopener'); "
       "window.open('file:///etc/passwd', '_blank'); return JSON.stringify(null);");
  const bool opened = test::pump_until([&] { return std::filesystem::exists(record); }, std::chrono::seconds(30));
  // Give a second address the time it would need to arrive too.
  test::pump_until([] { return false; }, std::chrono::milliseconds(500));
  setenv("PATH", old_path.c_str(), 1);
  ASSERT_TRUE(opened);
  EXPECT_EQ(test::read_text(record), "https://example.test/account?from=app\n");
  // No second window of the app appeared.
  EXPECT_EQ(page("return JSON.stringify(window.location.href);"), Json(std::string(gtk::kEntryPage)));
}

// What was delivered to the page leaves the app's memory: 64 MiB of events, and the app's heap
// in use grows by far less than that.
TEST_F(DesktopShellTest, DeliveredEventsDoNotStayInTheAppsMemory) {
  page("window.__delivered = 0; window.__TANDREL__.listen('heap-event', () => window.__delivered++); return 'null';");
  constexpr int kEvents = 1024;
  OrderedJson payload = OrderedJson::object();
  payload["data"] = std::string(64 * 1024, 'x');
  const auto in_use = [] { return static_cast<long>(mallinfo2().uordblks); };
  const long before = in_use();
  for (int sent = 0; sent < kEvents;) {
    // A bounded backlog ahead of the page, as the panes' flow control keeps it.
    for (const int until = sent + 64; sent < until; ++sent) shell_->emit("heap-event", payload);
    ASSERT_TRUE(test::pump_until([&] { return page("return JSON.stringify(window.__delivered)") == sent; }));
  }
  const long grown = in_use() - before;
  EXPECT_LT(grown, 16L << 20) << "the app's heap grew by " << (grown >> 20) << " MiB";
}

// The value of `name` in the environment of process `pid`, if it is there.
std::optional<std::string> environment_value(const std::string& pid, std::string_view name) {
  std::ifstream in("/proc/" + pid + "/environ", std::ios::binary);
  std::string entry;
  while (std::getline(in, entry, '\0')) {
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') {
      return entry.substr(name.size() + 1);
    }
  }
  return std::nullopt;
}

// The web processes this process started (WebKit's, for the two pages).
std::vector<std::string> web_processes() {
  std::vector<std::string> out;
  const std::string parent = "PPid:\t" + std::to_string(::getpid());
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "status");
    std::stringstream status;
    status << in.rdbuf();
    const std::string text = status.str();
    if (text.find("Name:\tWebKitWebProces") == 0 && text.find(parent + "\n") != std::string::npos) {
      out.push_back(entry.path().filename().string());
    }
  }
  return out;
}

// The pages' JavaScript heap is sized by a variable the app sets for its web processes; a pane's
// shell and the programs the app runs start without it.
TEST_F(DesktopShellTest, TheWebHeapSettingReachesThePagesAndNoProgramTheAppStarts) {
  const std::string_view name = environment::kWebHeapVariable;
  const char* set = std::getenv(std::string(name).c_str());
  ASSERT_NE(set, nullptr);
  const auto pages = web_processes();
  ASSERT_FALSE(pages.empty());
  for (const auto& pid : pages) EXPECT_EQ(environment_value(pid, name), std::string(set)) << pid;

  const std::string show = "printf %s \"${" + std::string(name) + "-unset}\"";
  auto ran = process::run_process("sh", {"-c", show});
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(ran->out, "unset");

  test::TempDir dir;
  auto& manager = app_->context().manager;
  ASSERT_TRUE(terminal::spawn_process(*shell_, manager, "env-pane", dir.path().string(), "/bin/sh",
                                      {"-c", show + " > seen.tmp && mv seen.tmp seen; sleep 60"}, {24, 80}));
  EXPECT_TRUE(test::pump_until([&] { return std::filesystem::exists(dir.path() / "seen"); }));
  EXPECT_EQ(test::read_text(dir.path() / "seen"), "unset");
  if (auto mine = manager.take("env-pane")) (void)mine->kill();
}

// A reloaded page never saw the output sent to the one before and will not acknowledge it:
// the panes start counting afresh instead of waiting for it for ever.
TEST_F(DesktopShellTest, AReloadedPageLeavesNoPaneWaitingForOldOutput) {
  test::TempDir dir;
  auto& manager = app_->context().manager;
  ASSERT_TRUE(terminal::spawn_process(*shell_, manager, "reload-pane", dir.path().string(), "/bin/sh",
                                      {"-c", "sleep 60"}, {24, 80}));
  auto record = manager.find("reload-pane");
  ASSERT_NE(record, nullptr);
  // Output the old page had not acknowledged, above the point where the pane stops.
  record->output_flow()->sent(2 * terminal::kHighWatermarkChars);
  webkit_web_view_reload(main_view());
  EXPECT_TRUE(test::pump_until([&] { return record->output_flow()->outstanding() == 0; }));
  EXPECT_TRUE(test::wait_loaded(main_view(), std::string(gtk::kEntryPage)));
  if (auto mine = manager.take("reload-pane")) (void)mine->kill();
}

TEST_F(DesktopShellTest, AppMenusOverAChildWebViewAreNotHiddenBehindIt) {
  // The browser panel beside the open screen, with one tab showing a plain red page.
  test::WebServer server;
  const std::string red = server.url("/page?color=red");
  const Json tabs = Json::array({{{"id", "t1"}, {"url", red}, {"title", "Red"}, {"history", {red}}, {"historyIndex", 0}}});
  page(test::reload_with_browser_tabs(tabs));
  ASSERT_TRUE(test::pump_until([&] { return page("return JSON.stringify(window.beforeReload !== true)") == Json(true); }));
  auto shown = [](const char* selector) {
    return "const el = document.querySelector(" + Json(selector).dump() + "); return JSON.stringify(!!el);";
  };
  ASSERT_TRUE(test::pump_until([&] { return page(shown(".tn-welcome-card")) == Json(true); }, std::chrono::seconds(30)));
  page("document.querySelector('.tn-welcome-card').click(); return 'null';");
  ASSERT_TRUE(test::pump_until([&] { return page(shown("[data-child-view]")) == Json(true); }, std::chrono::seconds(30)))
      << page("return JSON.stringify({view: document.querySelector('.tn-frame')?.dataset.view,"
              " panel: document.querySelector('.tn-browser')?.outerHTML.slice(0, 800)})");
  const std::string label = page("return JSON.stringify(document.querySelector('[data-child-view]').dataset.childView)");
  WebKitWebView* child = shell_->desktop()->child_view(gtk::kMainLabel, label);
  ASSERT_NE(child, nullptr);
  ASSERT_TRUE(test::wait_loaded(child, red));

  // What the window shows inside a rectangle of the page (CSS pixels are window pixels here).
  auto red_pixels = [&](const Json& r) {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(shell_->desktop()->window(gtk::kMainLabel)));
    const int x = r["x"].get<int>(), y = r["y"].get<int>(), w = r["w"].get<int>(), h = r["h"].get<int>();
    GdkPixbuf* shot = gdk ? gdk_pixbuf_get_from_window(gdk, x, y, w, h) : nullptr;
    if (!shot) return -1;
    const int stride = gdk_pixbuf_get_rowstride(shot), channels = gdk_pixbuf_get_n_channels(shot);
    const guchar* pixels = gdk_pixbuf_get_pixels(shot);
    int count = 0;
    for (int row = 0; row < h; ++row) {
      for (int col = 0; col < w; ++col) {
        const guchar* p = pixels + row * stride + col * channels;
        if (p[0] > 200 && p[1] < 60 && p[2] < 60) ++count;
      }
    }
    g_object_unref(shot);
    return count;
  };
  auto rect_of = [&](const std::string& selector) {
    return page("const r = document.querySelector(" + Json(selector).dump() +
                ").getBoundingClientRect(); return JSON.stringify({x: Math.ceil(r.left), y: Math.ceil(r.top),"
                " w: Math.floor(r.width), h: Math.floor(r.height)});");
  };
  const Json view_box = rect_of("[data-child-view]");
  ASSERT_TRUE(test::pump_until([&] { return red_pixels(view_box) > 0; }, std::chrono::seconds(20)));

  // The tab menu opens below the address bar, inside the view's box: the view makes way.
  page("document.querySelector('[aria-label=\"Tabs\"]').click(); return 'null';");
  ASSERT_TRUE(test::pump_until([&] { return page(shown(".tn-browser-menu")) == Json(true); }));
  EXPECT_TRUE(test::pump_until([&] { return !gtk_widget_get_visible(GTK_WIDGET(child)); }));
  const Json menu_box = rect_of(".tn-browser-menu");
  ASSERT_GT(menu_box["w"].get<int>(), 0);
  EXPECT_TRUE(test::pump_until([&] { return red_pixels(menu_box) == 0; }, std::chrono::seconds(20)))
      << "the child view still covers the menu";
  const Json new_tab = page(
      "const item = [...document.querySelectorAll('.tn-browser-menu [role=menuitem]')].find((b) => b.textContent.includes('New tab'));"
      "return JSON.stringify(!!item);");
  EXPECT_EQ(new_tab, Json(true));

  // Closed again, the page shows once more.
  page("document.body.dispatchEvent(new MouseEvent('mousedown', {bubbles: true})); return 'null';");
  EXPECT_TRUE(test::pump_until([&] { return gtk_widget_get_visible(GTK_WIDGET(child)); }));
  EXPECT_TRUE(test::pump_until([&] { return red_pixels(view_box) > 0; }, std::chrono::seconds(20)));
}

TEST_F(DesktopShellTest, ClosingMainQuitsAfterRequestsInFlightAnswer) {
  bool quit = false;
  shell_->desktop()->set_quit_action([&] { quit = true; });
  // A request whose reply has not yet reached the page counts as in flight; so does the page's
  // last save, whose follow-up starts only after an earlier reply, with nothing in flight in
  // between: the page's own answer tells when its last change is written. The app installs its
  // own answer once it runs; this test's stands in for it after that.
  ASSERT_TRUE(test::pump_until(
      [&] { return page("return JSON.stringify(typeof window.__tandrelBeforeQuit === 'function')") == Json(true); }));
  auto view = main_view();
  webkit_web_view_call_async_javascript_function(
      view,
      "window.addEventListener('pagehide', () => { window.pagehideSeen = true;"
      "  window.__TANDREL__.invoke('write_clipboard_text', {text: 'saved on close'}); });"
      "window.__tandrelBeforeQuit = async () => {"
      "  await new Promise((r) => setTimeout(r, 200));"
      "  await window.__TANDREL__.invoke('write_clipboard_text', {text: `follow-up save after pagehide: ${window.pagehideSeen}`});"
      "};"
      "window.__TANDREL__.invoke('write_clipboard_text', {text: 'saved'}); "
      "window.__TANDREL__.window('close');",
      -1, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  ASSERT_TRUE(test::pump_until([&] { return quit; }));
  EXPECT_EQ(shell_->desktop()->requests_in_flight(), 0u);
  EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(shell_->desktop()->window(gtk::kMainLabel))));
  auto text = shell_->read_clipboard_text();
  ASSERT_TRUE(text.has_value()) << text.error();
  EXPECT_EQ(*text, "follow-up save after pagehide: true");
}

}  // namespace
}  // namespace tandrel
