/*
 * Restores `panes` bash panes and fills each scrollback with `lines` coloured lines. It reports
 * the web processes' resident memory before and after, in total and per pane. It then times two
 * ways of showing panes again, each as a median of five runs: switching back to the workspace so
 * the kept widgets return to the grid, and drawing one pane's stored output into a new widget.
 * Returns 1 if the panes fail to start or fill.
 */
#include "show_again_bench.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "desktop/harness.h"
#include "desktop/workspace_snapshot.h"
#include "support/temp_dir.h"
#include "child_processes.h"

namespace tandrel::bench {

namespace {

// Sum in KiB over every process web_processes() lists; the before/after difference below is taken
// from this total.
long web_rss_kib() {
  long total = 0;
  for (const auto& web : web_processes()) total += web.rss_kib;
  return total;
}

// Median of `rounds` runs of an async script body returning milliseconds.
double median_ms(WebKitWebView* view, const std::string& body, int rounds) {
  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) {
    auto r = test::run_script(view, body, std::chrono::minutes(2));
    // A run whose script fails is dropped, so fewer than `rounds` values may be sorted.
    if (r.ok) ms.push_back(std::stod(r.value));
    test::pump_until([] { return false; }, std::chrono::milliseconds(300));
  }
  std::sort(ms.begin(), ms.end());
  // With five results index 2 is the middle; with four it is the upper of the two middle ones;
  // with none the result is -1.
  return ms.empty() ? -1 : ms[ms.size() / 2];
}

}  // namespace

int show_again(WebKitWebView* view, int panes, int lines) {
  test::TempDir project;
  // The baseline is read after a 3 s settle and before any pane exists, so the difference holds
  // only what the panes add.
  test::pump_until([] { return false; }, std::chrono::seconds(3));
  const long before = web_rss_kib();
  std::vector<std::string> ids;
  for (int i = 0; i < panes; ++i) ids.push_back("show-" + std::to_string(i));
  const Json snapshot = test::shell_workspace(ids, "bench-project", project.path().string(), "/bin/bash");
  test::run_script(view, "window.__TANDREL_STORE__.getState().hydratePersistedWorkspace(" + snapshot.dump() +
                             "); window.__TANDREL_STORE__.getState().setView('workspace'); return 'ok';");
  if (!test::page_says(view,
                       "const s = window.__TANDREL_STORE__.getState(); return String(s.panes.length === " +
                           std::to_string(panes) + " && s.panes.every(p => p.status === 'running'))",
                       "true")) {
    std::fprintf(stderr, "the panes did not start\n");
    return 1;
  }
  test::pump_until([] { return false; }, std::chrono::seconds(2));
  // Lines of 100 coloured characters, as an agent's transcript: enough to fill every scrollback.
  std::string script;
  for (const auto& id : ids) {
    // Each C++ \\\\033 becomes \\033 in the page's string and turns into an escape only when
    // bash's printf reads it. $((0)) expands to 0, so only the output line reads fill-0done; the
    // echoed command line does not match the regex below.
    script += "window.__TANDREL__.invoke('write_to_process', {paneId: '" + id +
              "', input: 'for i in $(seq 1 " + std::to_string(lines) +
              "); do printf \"\\\\033[32m%06d\\\\033[0m %s\\\\n\" $i " + std::string(90, 'x') +
              "; done; echo fill-$((0))done\\r'});";
  }
  test::run_script(view, script + "return 'ok';");
  const std::string all_done =
      "return String([...window.__TANDREL_TERMINALS__.values()].filter(t => /^fill-0done$/m.test(t.screen())).length)";
  if (!test::page_says(view, all_done, std::to_string(panes), std::chrono::minutes(5))) {
    std::fprintf(stderr, "the panes did not fill\n");
    return 1;
  }
  test::pump_until([] { return false; }, std::chrono::seconds(5));
  // window.gc exists only when the page exposes it; otherwise memory is read without a forced
  // collection.
  test::run_script(view, "if (window.gc) window.gc(); return 'ok';");
  test::pump_until([] { return false; }, std::chrono::seconds(5));
  const long after = web_rss_kib();
  std::printf("## %d panes of %d lines each (scrollback full)\n\n", panes, lines);
  // For example, 160 MiB before and 240 after with 16 panes prints +80.0 MiB and 5.0 MiB a pane.
  std::printf("web process: %.1f MiB without panes, %.1f MiB with them: %+.1f MiB, %.1f MiB a pane\n\n",
              before / 1024.0, after / 1024.0, (after - before) / 1024.0, (after - before) / 1024.0 / panes);
  // Switching back: the same widgets moved into the grid again, until every pane has drawn.
  const double shown = median_ms(
      view,
      "const s = window.__TANDREL_STORE__.getState(); s.setView('tasks');"
      "await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));"
      "const t = performance.now(); s.setView('workspace');"
      "await new Promise(r => { const check = () => document.querySelectorAll('.tn-grid .xterm').length === " +
          std::to_string(panes) +
          " ? requestAnimationFrame(() => requestAnimationFrame(r)) : requestAnimationFrame(check); check(); });"
          "return String(performance.now() - t);",
      5);
  // What a view shown again cost when it made a new widget: one pane's stored output drawn into
  // a fresh widget of the same set-up, until drawn.
  const double replay = median_ms(
      view,
      "const id = 'show-0'; const text = (window.__TANDREL_STORE__.getState().terminalOutput[id] ?? []).join('');"
      "const box = document.createElement('div'); box.style.cssText = 'position:fixed;left:0;top:0;width:900px;height:600px';"
      "document.body.appendChild(box); const t = performance.now();"
      "const made = window.__TANDREL_PANE_TERMINAL__.create(box, 13);"
      "await new Promise(r => made.term.write(text, r));"
      "await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));"
      "const ms = performance.now() - t; made.term.dispose(); box.remove(); return String(ms);",
      5);
  // Both timings end two animation frames after the change. `shown` additionally waits for exactly
  // `panes` .xterm elements under .tn-grid.
  std::printf("| showing the workspace again | time until drawn (median of 5) |\n|---|---|\n");
  std::printf("| %d kept widgets moved back | %.0f ms |\n", panes, shown);
  std::printf("| one pane's stored output drawn into a new widget | %.0f ms (x %d panes) |\n", replay, panes);
  return 0;
}

}  // namespace tandrel::bench
