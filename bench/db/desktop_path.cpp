/*
 * Drives the real shell and app on a private display and times settings commands from the embedded
 * page's own `invoke`. `script_numbers` turns a page script's answer into numbers for this file
 * and for the bare page. `desktop_settings_round_trips` starts the shell once per process and
 * waits for the entry page. It lets the page settle, waits until `invoke` answers, stores
 * states[0] and hands the read reply to `ready`. It then runs `calls` saves and then `calls`
 * reads, one script per call, each followed by its callback. Any failure sets `error` and returns
 * the times gathered so far.
 */
#include "desktop_path.h"

#include <chrono>
#include <cstdlib>

#include "desktop/harness.h"
#include "app/app.h"
#include "lib/json_text.h"
#include "platform/gtk/assets.h"
#include "platform/gtk/gtk_shell.h"
#include "support/temp_dir.h"

namespace tandrel::bench {

// `error` is written only on failure and left as it was otherwise.
std::vector<double> script_numbers(const test::ScriptResult& result, std::string& error, const std::string& page) {
  if (!result.ok) {
    error = result.value;
    return {};
  }
  auto parsed = parse_json_text(result.value);
  if (!parsed || !parsed->is_array()) {
    // Only the first 200 characters of the answer go into the message; a shorter answer is quoted
    // whole.
    error = page + " answered " + result.value.substr(0, 200);
    return {};
  }
  // The array's length is not checked here; callers expect two numbers.
  return parsed->get<std::vector<double>>();
}

DesktopTimes desktop_settings_round_trips(const std::string& key, const std::string states[2], int calls,
                                          const std::function<void(const std::string&)>& ready,
                                          const std::function<void(int)>& after_update,
                                          const std::function<void(int)>& after_get) {
  DesktopTimes out;
  test::private_display();
  // These are static, so the directory, shell and app are made on the first call and kept for the
  // rest of the process.
  static test::TempDir data_home;
  // Set before the shell and app are first constructed, so anything they read from these variables
  // sees the temporary directory.
  setenv("XDG_DATA_HOME", data_home.path().c_str(), 1);
  setenv("XDG_CACHE_HOME", (data_home.path() / "cache").c_str(), 1);
  static GtkShell shell(0, nullptr);
  static App* app = new App(shell);
  shell.build_context();
  shell.open_windows(*app);
  app->setup();
  WebKitWebView* view = shell.desktop()->view(gtk::kMainLabel);
  if (!test::wait_loaded(view, std::string(gtk::kEntryPage))) {
    out.error = "the page did not load";
    return out;
  }
  // Let the front end settle (its first settings reads and saves) before measuring.
  test::pump_until([] { return false; }, std::chrono::seconds(3));

  // Retries `get_settings` every 50 ms until one call resolves. The only limit is the one-minute
  // timeout the script is run with.
  const std::string setup = "window.__states = [" + states[0] + "," + states[1] + "];" +
                            "for (;;) { try { await window.__TANDREL__.invoke('get_settings', {}); break; }"
                            " catch (e) { await new Promise(r => setTimeout(r, 50)); } }"
                            "return 'null';";
  if (auto r = test::run_script(view, setup, std::chrono::minutes(1)); !r.ok) {
    out.error = r.value;
    return out;
  }
  // The reply text, `{"ok": ...}`, is handed to `ready` so a reference can answer a read with the
  // same bytes.
  const std::string stored_first = "await window.__TANDREL__.invoke('update_settings', {key: " +
                                   to_json_text(Json(key)) + ", value: window.__states[0]});"
                                   "return JSON.stringify({ok: await window.__TANDREL__.invoke('get_settings', {})});";
  auto reply = test::run_script(view, stored_first, std::chrono::minutes(1));
  if (!reply.ok) {
    out.error = reply.value;
    return out;
  }
  ready(reply.value);
  // One page call per script, so the reference runs between two calls; the page's clock times
  // the awaited call alone. Its clock is coarse (1 ms), which these calls are well above.
  const std::string key_literal = to_json_text(Json(key));
  for (int i = 0; i < calls; ++i) {
    // Returns the awaited call's time and, measured after it, the time to stringify an envelope of
    // the same shape.
    const std::string update = "const t = performance.now();"
                               "await window.__TANDREL__.invoke('update_settings', {key: " + key_literal +
                               ", value: window.__states[" + std::to_string(i % 2) + "]});"
                               "const ms = performance.now() - t;"
                               // The page's own share apart, after the call: the envelope's text.
                               "const t1 = performance.now();"
                               "JSON.stringify({kind: 'invoke', cmd: 'update_settings', args: {key: " + key_literal +
                               ", value: window.__states[" + std::to_string(i % 2) + "]}, secret: '0'.repeat(64)});"
                               "return JSON.stringify([ms, performance.now() - t1]);";
    auto times = script_numbers(test::run_script(view, update, std::chrono::minutes(1)), out.error, "the page");
    // The error is checked first, since a failed script also gives an empty result.
    if (!out.error.empty()) return out;
    if (times.size() != 2) {
      out.error = "the page gave no times";
      return out;
    }
    out.update_ms.push_back(times[0]);
    out.update_json_ms.push_back(times[1]);
    after_update(i);
  }
  // The reads follow every save, so they read the last stored state. With 30 calls that is
  // states[1].
  for (int i = 0; i < calls; ++i) {
    const std::string get = "const t = performance.now();"
                            "const all = await window.__TANDREL__.invoke('get_settings', {});"
                            "const ms = performance.now() - t;"
                            "if (!all[" + key_literal + "]) throw new Error('the value was not read back');"
                            // The page's own share apart, after the call: one parse of as much text.
                            "const text = JSON.stringify({ok: all});"
                            "const t1 = performance.now();"
                            "JSON.parse(text);"
                            "return JSON.stringify([ms, performance.now() - t1]);";
    auto times = script_numbers(test::run_script(view, get, std::chrono::minutes(1)), out.error, "the page");
    if (!out.error.empty()) return out;
    if (times.size() != 2) {
      out.error = "the page gave no times";
      return out;
    }
    out.get_ms.push_back(times[0]);
    out.get_json_ms.push_back(times[1]);
    after_get(i);
  }
  return out;
}

}  // namespace tandrel::bench
