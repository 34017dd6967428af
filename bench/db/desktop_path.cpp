#include "desktop_path.h"

#include <chrono>
#include <cstdlib>

#include "desktop/harness.h"
#include "lib/app.h"
#include "lib/json_text.h"
#include "platform/gtk/assets.h"
#include "platform/gtk/gtk_shell.h"
#include "support/temp_dir.h"

namespace tandrel::bench {

namespace {

std::vector<double> times_of(const test::ScriptResult& result, std::string& error) {
  if (!result.ok) {
    error = result.value;
    return {};
  }
  auto parsed = parse_json_text(result.value);
  if (!parsed || !parsed->is_array()) {
    error = "the page answered " + result.value.substr(0, 200);
    return {};
  }
  return parsed->get<std::vector<double>>();
}

}  // namespace

DesktopTimes desktop_settings_round_trips(const std::string& key, const std::string states[2], int calls) {
  DesktopTimes out;
  test::private_display();
  static test::TempDir data_home;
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

  const std::string setup = "window.__states = [" + states[0] + "," + states[1] + "];" +
                            "for (;;) { try { await window.__TANDREL__.invoke('get_settings', {}); break; }"
                            " catch (e) { await new Promise(r => setTimeout(r, 50)); } }"
                            "return 'null';";
  if (auto r = test::run_script(view, setup, std::chrono::minutes(1)); !r.ok) {
    out.error = r.value;
    return out;
  }
  // Each call is awaited before the next, as the page's debounced saves are; the page's clock
  // is coarse (1 ms), which these calls are well above.
  const std::string key_literal = to_json_text(Json(key));
  const std::string updates = "const times = [];"
                              "for (let i = 0; i < " + std::to_string(calls) + "; i++) {"
                              "  const t = performance.now();"
                              "  await window.__TANDREL__.invoke('update_settings', {key: " + key_literal +
                              ", value: window.__states[i % 2]});"
                              "  times.push(performance.now() - t);"
                              "}"
                              "return JSON.stringify(times);";
  out.update_ms = times_of(test::run_script(view, updates, std::chrono::minutes(5)), out.error);
  if (!out.error.empty()) return out;
  const std::string gets = "const times = [];"
                           "for (let i = 0; i < " + std::to_string(calls) + "; i++) {"
                           "  const t = performance.now();"
                           "  const all = await window.__TANDREL__.invoke('get_settings', {});"
                           "  times.push(performance.now() - t);"
                           "  if (!all[" + key_literal + "]) throw new Error('the value was not read back');"
                           "}"
                           "return JSON.stringify(times);";
  out.get_ms = times_of(test::run_script(view, gets, std::chrono::minutes(5)), out.error);
  return out;
}

}  // namespace tandrel::bench
