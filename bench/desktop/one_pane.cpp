/*
 * Brings the app's page to a known start for a benchmark. It reloads the page with its test views,
 * waits for the store, and restores a workspace of the given shell panes into that store, then
 * shows the workspace view. Each step is checked by polling the page. The first failure prints its
 * reason and returns false, so callers measure only once every pane runs and has a mounted widget.
 */
#include "one_pane.h"

#include <chrono>
#include <cstdio>

#include "desktop/harness.h"
#include "desktop/workspace_snapshot.h"

namespace tandrel::bench {

bool open_one_pane(WebKitWebView* view, const std::string& pane_id, const std::filesystem::path& project,
                   const std::string& shell) {
  return open_panes(view, {pane_id}, project, shell);
}

bool open_panes(WebKitWebView* view, const std::vector<std::string>& pane_ids, const std::filesystem::path& project,
                const std::string& shell) {
  // Reloading first drops whatever an earlier benchmark left in the page, so the store check below
  // waits on the fresh page.
  test::reload_with_test_views(view);
  if (!test::page_says(view, "return String(typeof window.__TANDREL_STORE__)", "object")) {
    std::fprintf(stderr, "the page's store did not appear\n");
    return false;
  }
  const Json snapshot = test::shell_workspace(pane_ids, "bench-project", project.string(), shell);
  auto hydrated = test::run_script(view, "const s = window.__TANDREL_STORE__.getState();"
                                         "s.hydratePersistedWorkspace(" + snapshot.dump() + ");"
                                         "window.__TANDREL_STORE__.getState().setView('workspace'); return 'ok';");
  if (!hydrated.ok) {
    std::fprintf(stderr, "the workspace did not load: %s\n", hydrated.value.c_str());
    return false;
  }
  // Panes are checked in order, so the second id is polled only after the first passed both
  // checks.
  for (const auto& pane_id : pane_ids) {
    if (!test::page_says(view, "return String(window.__TANDREL_STORE__.getState().panes.find(p => p.id === '" + pane_id +
                                   "')?.status)",
                         "running")) {
      std::fprintf(stderr, "the pane's shell did not start\n");
      return false;
    }
    if (!test::page_says(view, "return String(window.__TANDREL_TERMINALS__?.has('" + pane_id + "'))", "true")) {
      std::fprintf(stderr, "the pane's widget did not appear\n");
      return false;
    }
  }
  // Let the shell's prompt and the page's first saves settle before anything is measured.
  test::pump_until([] { return false; }, std::chrono::seconds(2));
  return true;
}

}  // namespace tandrel::bench
