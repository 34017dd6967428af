/*
 * Measures the least a JSON round trip through a WebKitGTK script message handler with reply can
 * cost, with no app in the way. The constructor registers the handler on a fresh content manager
 * and connects `on_message` to it. It then builds a web view on that manager, loads a bare page
 * and stores the two states in `window.__states`. `update` and `get` each run one page script that
 * builds an envelope shaped like the app's, posts it, awaits the reply and returns page-clock
 * times as a JSON array. `on_message` picks its answer by message length and leaves its own time
 * in `last_native_ms`, which the call reads once its script has returned.
 */
#include "bridge_floor.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstring>
#include <memory>

#include "desktop/harness.h"
#include "desktop_path.h"
#include "lib/json_text.h"

namespace tandrel::bench {

namespace {

using Clock = std::chrono::steady_clock;

// The handler's name in the bare page, and a secret of the app's length the page repeats in
// every message, so the message is as long as the app's.
constexpr const char* kHandler = "floor";
constexpr const char* kSecret = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// What the app answers a save with.
constexpr const char* kUpdateReply = "{\"ok\":null}";

// A read's message is short; a save's is the state. Anything below this is a read.
constexpr std::size_t kShortMessageBytes = 4096;

// The window's size is of no account here; a small one composites little.
constexpr int kWindowSide = 200;

// Passed to every `test::run_script` here: the setup's and each timed call's.
constexpr auto kCallTimeout = std::chrono::minutes(1);

}  // namespace

// Keeps the GTK and WebKit objects out of the header, and holds the state that `on_message` shares
// with `update` and `get`.
struct BridgeFloor::Native {
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  // The id from `g_signal_connect`, kept so the destructor can disconnect it.
  gulong signal = 0;
  // The text every short message is answered with, set once by the constructor.
  std::string get_reply;
  // Overwritten by each message, so after a call it holds that call's message time alone.
  double last_native_ms = 0;

  // Returning TRUE tells WebKit this handler has answered the message.
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer self) {
    auto* n = static_cast<Native*>(self);
    const auto start = Clock::now();
    // The text out of the engine, as any handler that reads its message must take it.
    char* text = jsc_value_to_string(value);
    // Chooses by length alone. A `get` envelope has empty args and stays under the limit, while an
    // `update` carries a whole state. A state shorter than the limit would be answered as a read,
    // and a null text is answered as a save.
    const bool is_read = text != nullptr && std::strlen(text) < kShortMessageBytes;
    g_free(text);
    JSCValue* answer =
        jsc_value_new_string(jsc_value_get_context(value), is_read ? n->get_reply.c_str() : kUpdateReply);
    webkit_script_message_reply_return_value(reply, answer);
    g_object_unref(answer);
    // The measured span covers taking the text out, the length test, making the JS string and
    // handing it back.
    n->last_native_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    return TRUE;
  }
};

// The handler must be registered before the view exists, because the view is created with this
// manager.
BridgeFloor::BridgeFloor(const std::string states[2], std::string get_reply) : native_(new Native) {
  native_->get_reply = std::move(get_reply);
  native_->content = webkit_user_content_manager_new();
  // A null world name registers the handler in the default world, where the page's scripts reach
  // it as `window.webkit.messageHandlers.floor`.
  webkit_user_content_manager_register_script_message_handler_with_reply(native_->content, kHandler, nullptr);
  // The detailed signal name limits `on_message` to this handler's messages. `native_` goes along
  // as user data, and `on_message` casts it back.
  native_->signal = g_signal_connect(native_->content,
                                     (std::string("script-message-with-reply-received::") + kHandler).c_str(),
                                     G_CALLBACK(Native::on_message), native_);
  native_->view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(native_->content));
  native_->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(native_->window), "Bridge floor");
  gtk_window_set_default_size(GTK_WINDOW(native_->window), kWindowSide, kWindowSide);
  gtk_container_add(GTK_CONTAINER(native_->window), GTK_WIDGET(native_->view));
  gtk_widget_show_all(native_->window);
  // With a null base URI the page loads as about:blank, which is the URI waited for next.
  webkit_web_view_load_html(native_->view, "<!doctype html><meta charset=utf-8><title>Bridge floor</title>",
                            nullptr);
  // On failure `error_` is set and no states are stored, so callers check `error()` first.
  if (!test::wait_loaded(native_->view, "about:blank")) {
    error_ = "the bare page did not load";
    return;
  }
  // The states are pasted in as script text, so each must be JSON. For example, `{"a":1}` and
  // `[2]` give `window.__states = [{"a":1},[2]]`.
  const std::string setup = "window.__states = [" + states[0] + "," + states[1] + "]; return 'null';";
  if (auto r = test::run_script(native_->view, setup, kCallTimeout); !r.ok) error_ = r.value;
}

BridgeFloor::~BridgeFloor() {
  // The signal is disconnected and the handler unregistered before the window, and with it the
  // view, is destroyed. The manager made with `_new` is released last.
  g_signal_handler_disconnect(native_->content, native_->signal);
  webkit_user_content_manager_unregister_script_message_handler(native_->content, kHandler);
  gtk_widget_destroy(native_->window);
  g_object_unref(native_->content);
  delete native_;
}

// `i % 2` picks the state, so consecutive calls alternate between them. The reply must be exactly
// `{"ok":null}`; otherwise the script throws, `error_` is set and a zeroed Call comes back.
BridgeFloor::Call BridgeFloor::update(int i) {
  // The message as the app's bridge script makes it: the envelope's members in its order.
  const std::string body = std::string("const t0 = performance.now();"
                                       "const text = JSON.stringify({kind: 'invoke', cmd: 'update_settings',"
                                       " args: {key: 'benchWorkspaceState', value: window.__states[") +
                           std::to_string(i % 2) + "]}, secret: '" + kSecret +
                           "'});"
                           "const t1 = performance.now();"
                           "const reply = JSON.parse(await window.webkit.messageHandlers." + kHandler +
                           ".postMessage(text));"
                           "if (reply.ok !== null) throw new Error('unexpected reply');"
                           "return JSON.stringify([performance.now() - t0, t1 - t0]);";
  auto times = script_numbers(test::run_script(native_->view, body, kCallTimeout), error_, "the bare page");
  // A failed script or an array of any other length gives a Call of zeros.
  if (times.size() != 2) return {};
  return {times[0], times[1], native_->last_native_ms};
}

// `t1` is taken after the await and `t2` after the parse, so the second number is the parse alone.
// The reply must carry `ok.benchWorkspaceState`, so `get_reply` must have that shape.
BridgeFloor::Call BridgeFloor::get() {
  const std::string body = std::string("const t0 = performance.now();"
                                       "const text = JSON.stringify({kind: 'invoke', cmd: 'get_settings', args: {},"
                                       " secret: '") +
                           kSecret +
                           "'});"
                           "const replyText = await window.webkit.messageHandlers." + kHandler +
                           ".postMessage(text);"
                           "const t1 = performance.now();"
                           "const reply = JSON.parse(replyText);"
                           "const t2 = performance.now();"
                           "if (!reply.ok || !reply.ok.benchWorkspaceState) throw new Error('unexpected reply');"
                           "return JSON.stringify([t2 - t0, t2 - t1]);";
  auto times = script_numbers(test::run_script(native_->view, body, kCallTimeout), error_, "the bare page");
  if (times.size() != 2) return {};
  return {times[0], times[1], native_->last_native_ms};
}

}  // namespace tandrel::bench
