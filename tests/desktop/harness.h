// What the desktop tests and benchmark share: a private X display (Xvfb), pumping the GTK main
// loop until a condition holds, and running a script in a web view for its JSON result.
#pragma once

#include <fcntl.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include "lib/json.h"

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

namespace tandrel::test {

// Starts one Xvfb for this process and points DISPLAY at it. `-displayfd` lets the server pick
// a free display itself, so test programs running side by side never race for a number (as
// `xvfb-run -a` can). The server dies with this process.
inline const std::string& private_display() {
  static const std::string display = [] {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      close(fds[0]);
      int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
      const std::string fd = std::to_string(fds[1]);
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0", "1920x1200x24",
             static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    std::string number;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
    close(fds[0]);
    if (number.empty()) throw std::runtime_error("Xvfb did not start");
    static pid_t server = pid;
    std::atexit([] {
      kill(server, SIGTERM);
      waitpid(server, nullptr, 0);
    });
    std::string name = ":" + number;
    setenv("DISPLAY", name.c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
    setenv("GDK_BACKEND", "x11", 1);
    // Without a session bus, GLib would autolaunch one bound to this display, whose babysitter
    // ends the test program with SIGTERM when the display goes away at exit.
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);
    setenv("GSETTINGS_BACKEND", "memory", 1);
    return name;
  }();
  return display;
}

// Runs the main loop until `done` holds or the deadline passes; whether it held.
inline bool pump_until(const std::function<bool()>& done,
                       std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Block in the loop as gtk_main does, so replies are handled the moment they arrive; the tick
  // only bounds how long a wait can last between two looks at the condition.
  const guint tick = g_timeout_add(10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool held = done();
  while (!held && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, TRUE);
    held = done();
  }
  g_source_remove(tick);
  return held;
}

struct ScriptResult {
  bool ok = false;
  std::string value;  // the string the body returned, or the error
};

// Runs an async function body in the view's page and waits for the string it returns.
inline ScriptResult run_script(WebKitWebView* view, const std::string& body,
                               std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  struct State {
    bool done = false;
    ScriptResult result;
  } state;
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        auto* st = static_cast<State*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &error);
        if (value) {
          char* text = jsc_value_to_string(value);
          st->result = {true, text ? text : ""};
          g_free(text);
          g_object_unref(value);
        } else {
          st->result = {false, error ? error->message : "unknown error"};
          if (error) g_error_free(error);
        }
        st->done = true;
      },
      &state);
  if (!pump_until([&] { return state.done; }, timeout)) return {false, "timed out"};
  return state.result;
}

// Waits until the view has finished loading a page whose address starts with `prefix`.
inline bool wait_loaded(WebKitWebView* view, const std::string& prefix,
                        std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  return pump_until(
      [&] {
        const char* uri = webkit_web_view_get_uri(view);
        return uri && std::string(uri).starts_with(prefix) && !webkit_web_view_is_loading(view);
      },
      timeout);
}

// Waits until `body` (a script returning a string) returns `want`.
inline bool page_says(WebKitWebView* view, const std::string& body, const std::string& want,
                      std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    auto r = run_script(view, body);
    if (r.ok && r.value == want) return true;
    pump_until([] { return false; }, std::chrono::milliseconds(50));
  }
  return false;
}

// Reloads the page with its read-only test views on (its store, the panes' widgets); they are
// set up by a script run before the page's own.
inline void reload_with_test_views(WebKitWebView* view) {
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
  WebKitUserScript* mark = webkit_user_script_new("window.__TANDREL_TEST__ = true;", WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, mark);
  webkit_user_script_unref(mark);
  webkit_web_view_reload(view);
}

// A page script that opens the browser panel on `tabs` (the first one active) and reloads the
// page, so the panel comes up with them; it marks the page before the reload
// (`window.beforeReload`) so a caller can wait for the new one.
inline std::string reload_with_browser_tabs(const Json& tabs) {
  return "localStorage.setItem('kl-side-panel-open', '1'); localStorage.setItem('kl-side-panel-view', 'browser');"
         "localStorage.setItem('kl-themes-toast-dismissed', '1');"
         "localStorage.setItem('kl-browser-tabs:global', " + Json(tabs.dump()).dump() + ");"
         "localStorage.setItem('kl-browser-active:global', 't1');"
         "window.beforeReload = true; setTimeout(() => location.reload(), 0); return 'null';";
}

}  // namespace tandrel::test
