// Desktop bridge benchmark, on a private X display with the real shell and the embedded page:
//   1. round trip of a no-op command (`index_memory`) from the page's invoke and back, against
//      the same command through tandrel-host's JSON lines;
//   2. 1 GiB of 64 KiB terminal-output events pushed into the pages, with the resident memory of
//      the web processes before and after.
//
//   3. for comparison, the same events spliced into evaluated scripts, as the bridge avoids.
//
//   4. with --yes-seconds N (alone): `yes` for N seconds in a pane of the app's page, the
//      memory of the web process and of this process meanwhile, then Ctrl+C until the screen
//      stops changing.
//
//   5. with --echo-keys N (alone): keystroke to echo of `bash` in a pane of the app's page, the
//      key typed into the pane's widget and the echo seen by the page's event listener, N keys
//      20 ms apart; against the same keys on a raw pseudo-terminal in the same run. With
//      --echo-beside-flood 1, another pane of the page runs a `cat` loop meanwhile.
//
//   6. with --widget-mib N (alone): throughput into a pane's widget, host to pixels, against the
//      same widget fed from memory (widget_bench.h); --widget-rounds R repeats it.
//
//   7. with --restore-mib N (alone): a stored workspace of N MiB restored by a reloaded page;
//      --restore-shape sessions|agents|output|prompts|tasks|mixed says what its bulk is; --restore-cold 1
//      has the app read a stored text it has not checked before, as after a start.
//
//   8. with --spinner-seconds S (alone): CPU of panes of spinning programs against tmux
//      (spinner_bench.h), windows of S seconds; --spinner-panes N for one count only,
//      --no-tmux to leave tmux out, --accel never|always|on-demand to set the page's
//      hardware acceleration policy first. For experiments: SPINNER_PAGE_SCRIPT (a script run
//      in the page before the spinners start), SPINNER_PAGE_REPORT (a script whose string is
//      printed after the on-screen window), SPINNER_WINDOW=WxH (the main window's size).
//
//   9. with --show-again-panes N (alone): N panes with full scrollback, the web process's
//      memory and the time to show them again (show_again_bench.h).
//
//  10. with --beside-hidden-mib N (alone): four panes on screen printing N MiB each beside
//      twelve hidden ones idle, spinning and printing (spinner_bench.h); --beside-hidden-rounds R.
//
//   bench_desktop [--events-mib N] [--naive-mib N] [--round-trips N] [--yes-seconds N]
//                 [--restore-mib N [--restore-shape S] [--restore-cold 1]]
//                 [--echo-keys N [--echo-beside-flood 1]] [--widget-mib N [--widget-rounds R]]
//                 [--spinner-seconds S ...] [--show-again-panes N] [--beside-hidden-mib N]
#include <dirent.h>
#include <sqlite3.h>
#include <malloc.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop/harness.h"
#include "app/app.h"
#include "db/db.h"
#include "lib/json_text.h"
#include "platform/gtk/assets.h"
#include "platform/gtk/gtk_shell.h"
#include "support/host_client.h"
#include "support/temp_dir.h"
#include "terminal/output_flow.h"
#include "child_processes.h"
#include "one_pane.h"
#include "show_again_bench.h"
#include "spinner_bench.h"
#include "widget_bench.h"

namespace {

using namespace tandrel;
using Clock = std::chrono::steady_clock;

struct Percentiles {
  double median = 0, p99 = 0;
};

Percentiles percentiles(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  auto at = [&](double q) { return samples[std::min(samples.size() - 1, static_cast<std::size_t>(q * samples.size()))]; };
  return {at(0.5), at(0.99)};
}

long rss_of(int pid) {
  for (const auto& web : bench::web_processes()) {
    if (web.pid == pid) return web.rss_kib;
  }
  return 0;
}

std::string terminal_chunk(std::size_t size) {
  // Coloured lines as agents print them: escapes and line ends grow the JSON text.
  const std::string line = "\x1b[32m✓\x1b[0m build step finished in 12ms \x1b[2m(cached)\x1b[0m\r\n";
  std::string out;
  while (out.size() + line.size() <= size) out += line;
  out.append(size - out.size(), '.');
  return out;
}

long own_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  }
  return 0;
}


// After the flood: the web process once the page has been quiet for a while, then once the
// pane's widget has let go of its scrollback, to tell what the widget holds from what WebKit and
// the page's heap keep of the flood.
void memory_after_the_flood(WebKitWebView* view, int web, long web_start) {
  constexpr auto kQuiet = std::chrono::seconds(20);
  test::pump_until([] { return false; }, kQuiet);
  std::printf("web process 20 s after Ctrl+C: %.1f MiB (%+.1f MiB)\n", rss_of(web) / 1024.0,
              (rss_of(web) - web_start) / 1024.0);
  test::run_script(view, "window.__TANDREL_TERMINALS__.get('bench-yes').term.clear(); return 'ok';");
  test::pump_until([] { return false; }, kQuiet);
  std::printf("and 20 s after its scrollback was cleared: %.1f MiB (%+.1f MiB)\n", rss_of(web) / 1024.0,
              (rss_of(web) - web_start) / 1024.0);
}

// `yes` in a pane of the app's own page for `seconds`, then Ctrl+C.
int yes_in_a_pane(WebKitWebView* view, int seconds) {
  test::TempDir project;
  if (!bench::open_one_pane(view, "bench-yes", project.path(), "/bin/bash")) return 1;
  const auto pages = bench::web_processes();
  if (pages.empty()) return 1;
  const int web = pages.front().pid;
  const long web_start = rss_of(web), app_start = own_rss_kib();
  const std::string pending = "return String(window.__TANDREL_TERMINALS__.get('bench-yes').pending())";
  std::printf("## `yes` for %d s in one pane of the app's page\n\n", seconds);
  std::printf("| at | web process | this process (app) | waiting in the pane's write queue |\n|---|---|---|---|\n");
  std::printf("| start | %.1f MiB | %.1f MiB | - |\n", web_start / 1024.0, app_start / 1024.0);
  // What reaches the page; with the widget acknowledging, that is what it parses.
  test::run_script(view, "window.__yesChars = 0; window.__TANDREL__.listen('terminal-output', p => {"
                         " if (p.paneId === 'bench-yes') window.__yesChars += p.data.length; }); return 'ok';");
  const auto flood_start = Clock::now();
  test::run_script(view, "window.__TANDREL__.invoke('write_to_process', {paneId: 'bench-yes', input: 'yes\\r'}); return 'ok';");
  long web_peak = web_start, app_peak = app_start;
  const int step = seconds >= 60 ? 30 : 5;
  for (int at = step; at <= seconds; at += step) {
    const auto until = Clock::now() + std::chrono::seconds(step);
    while (Clock::now() < until) {
      test::pump_until([] { return false; }, std::chrono::milliseconds(500));
      web_peak = std::max(web_peak, rss_of(web));
      app_peak = std::max(app_peak, own_rss_kib());
    }
    auto waiting = test::run_script(view, pending);
    std::printf("| %d s | %.1f MiB | %.1f MiB (heap in use %.1f MiB) | %s chars |\n", at, rss_of(web) / 1024.0,
                own_rss_kib() / 1024.0, static_cast<double>(mallinfo2().uordblks) / (1 << 20),
                waiting.ok ? waiting.value.c_str() : "?");
    std::fflush(stdout);
  }
  auto chars = test::run_script(view, "return String(window.__yesChars)");
  const double flood_seconds = std::chrono::duration<double>(Clock::now() - flood_start).count();
  std::printf("\npeak growth: web process %+.1f MiB, app %+.1f MiB; into the widget %.1f MiB/s\n",
              (web_peak - web_start) / 1024.0, (app_peak - app_start) / 1024.0,
              chars.ok ? std::stod(chars.value) / (1 << 20) / flood_seconds : 0.0);
  // Ctrl+C: until the screen's last line is no longer the flood's.
  const auto stop = Clock::now();
  test::run_script(view, "window.__TANDREL__.invoke('write_to_process', {paneId: 'bench-yes', input: '\\u0003'}); return 'ok';");
  const bool stopped = test::page_says(
      view,
      "const lines = window.__TANDREL_TERMINALS__.get('bench-yes').screen().split('\\n').filter(l => l.trim() !== '');"
      "return String(lines.length > 0 && lines[lines.length - 1].trim() !== 'y');",
      "true", std::chrono::seconds(30));
  std::printf("Ctrl+C to a screen without the flood at its end: %s %.0f ms\n", stopped ? "" : "(not within 30 s)",
              std::chrono::duration<double, std::milli>(Clock::now() - stop).count());
  std::fflush(stdout);
  memory_after_the_flood(view, web, web_start);
  return 0;
}


// `bash` on a raw pseudo-terminal, the reference of the keystroke-to-echo run.
class RawShell {
 public:
  RawShell() {
    int slave;
    struct winsize ws {};
    ws.ws_row = 32;
    ws.ws_col = 120;
    if (openpty(&master_, &slave, nullptr, nullptr, &ws) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      setsid();
      ioctl(slave, TIOCSCTTY, 0);
      for (int fd = 0; fd <= 2; ++fd) dup2(slave, fd);
      close(master_);
      if (slave > 2) close(slave);
      execlp("bash", "bash", "--norc", "--noprofile", "-i", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(slave);
  }
  ~RawShell() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
  }
  RawShell(const RawShell&) = delete;
  RawShell& operator=(const RawShell&) = delete;

  // Reads what comes within `wait_ms` onto `into`; false when nothing came.
  bool read_some(std::string& into, int wait_ms) {
    pollfd p{master_, POLLIN, 0};
    if (poll(&p, 1, wait_ms) <= 0) return false;
    char buffer[65536];
    const ssize_t n = read(master_, buffer, sizeof buffer);
    if (n <= 0) return false;
    into.append(buffer, static_cast<std::size_t>(n));
    return true;
  }
  // Milliseconds from writing `key` to reading `echo`; nullopt when it did not come in 10 s.
  std::optional<double> echo(const std::string& key, char echo) {
    const auto start = Clock::now();
    if (write(master_, key.data(), key.size()) != static_cast<ssize_t>(key.size())) return std::nullopt;
    std::string seen;
    while (seen.find(echo) == std::string::npos) {
      if (Clock::now() - start > std::chrono::seconds(10)) return std::nullopt;
      read_some(seen, 100);
    }
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  }

 private:
  int master_ = -1;
  pid_t pid_ = -1;
};

double percentile_of(std::vector<double> samples, double q) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  return samples[std::min(samples.size() - 1, static_cast<std::size_t>(q * static_cast<double>(samples.size())))];
}

// Keystroke to echo through the desktop bridge. The page's clock is coarsened to 1 ms, so the
// times are taken here: from typing the key into the pane's widget (its `input`, as a key press) to
// the page's event listener reporting the echo through a script message handler of its own.
// That adds one hop into the page and one out of it to the path a real keystroke takes, so the
// same hops alone (the page reporting at once) are timed in the same run and shown beside.
// With `beside_flood`, a second pane of the same page runs `cat` of a 16 MiB file in a loop
// meanwhile, so its output fills the page and its widget parses all along.
int echo_in_a_pane(WebKitWebView* view, int keys, bool beside_flood) {
  test::TempDir project;
  const auto shell = project.path() / "bash.sh";
  std::ofstream(shell) << "#!/bin/sh\nexec bash --norc --noprofile -i\n";
  std::filesystem::permissions(shell, std::filesystem::perms::owner_all);
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
  webkit_user_content_manager_register_script_message_handler(content, "benchEcho");
  std::optional<Clock::time_point> reported;
  g_signal_connect(content, "script-message-received::benchEcho",
                   G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult*, gpointer at) {
                     *static_cast<std::optional<Clock::time_point>*>(at) = Clock::now();
                   }),
                   &reported);
  // The page's reload (for its test views) keeps the handler: it belongs to the view.
  if (beside_flood) {
    std::ofstream text(project.path() / "flood.txt", std::ios::binary);
    std::string line;
    for (int i = 0; i < 90; ++i) line += static_cast<char>('a' + i % 26);
    for (int i = 0; i < 16 * 1024 * 1024 / 100; ++i) text << std::to_string(10000000 + i) << ' ' << line << '\n';
  }
  const std::vector<std::string> panes =
      beside_flood ? std::vector<std::string>{"bench-echo", "bench-flood"} : std::vector<std::string>{"bench-echo"};
  if (!bench::open_panes(view, panes, project.path(), shell.string())) return 1;
  if (beside_flood &&
      !test::run_script(view, "window.__TANDREL__.invoke('write_to_process', {paneId: 'bench-flood', input: "
                              "'while :; do cat flood.txt; done\\r'}); return 'ok';")
           .ok) {
    return 1;
  }
  test::pump_until([] { return false; }, std::chrono::milliseconds(500));  // let the prompt settle
  if (!test::run_script(view, "window.__echoWant = null;"
                              "window.__TANDREL__.listen('terminal-output', p => {"
                              "  if (p.paneId === 'bench-echo' && window.__echoWant !== null && p.data.includes(window.__echoWant)) {"
                              "    window.__echoWant = null; window.webkit.messageHandlers.benchEcho.postMessage(0);"
                              "  }"
                              "}); return 'ok';")
           .ok) {
    return 1;
  }
  // One timed round: `body` runs in the page; the time until the page reports.
  auto timed = [&](const std::string& body) -> std::optional<double> {
    reported.reset();
    const auto start = Clock::now();
    test::run_script(view, body);
    if (!test::pump_until([&] { return reported.has_value(); }, std::chrono::seconds(10))) return std::nullopt;
    return std::chrono::duration<double, std::milli>(*reported - start).count();
  };
  RawShell raw;
  std::string settle;
  while (raw.read_some(settle, 300)) {
  }
  constexpr auto kGap = std::chrono::milliseconds(20);
  constexpr int kBlock = 20;  // the three kinds take turns in blocks, under the same load
  std::vector<double> page, hops, bare;
  for (int done = 0; done < keys; done += kBlock) {
    for (int i = 0; i < kBlock; ++i) {
      const bool type = i % 2 == 0;
      const std::string want = type ? "a" : "\\b";
      // Typed into the pane's widget, as a key press reaches it: its input goes the page's way
      // to the pane, and the widget knows it was typed in (the other panes make way for echoes).
      const auto t = timed("window.__echoWant = '" + want + "'; window.__TANDREL_TERMINALS__.get('bench-echo').term.input('" +
                           std::string(type ? "a" : "\\u007f") + "', true); return 'ok';");
      if (!t) {
        std::fprintf(stderr, "no echo for keystroke %d\n", done + i);
        return 1;
      }
      page.push_back(*t);
      test::pump_until([] { return false; }, kGap);
    }
    for (int i = 0; i < kBlock; ++i) {
      if (auto t = timed("window.webkit.messageHandlers.benchEcho.postMessage(0); return 'ok';")) hops.push_back(*t);
      test::pump_until([] { return false; }, kGap);
    }
    for (int i = 0; i < kBlock; ++i) {
      const bool type = i % 2 == 0;
      const auto t = raw.echo(type ? "a" : "\x7f", type ? 'a' : '\b');
      if (!t) {
        std::fprintf(stderr, "no echo from the raw terminal\n");
        return 1;
      }
      bare.push_back(*t);
      std::this_thread::sleep_for(kGap);
    }
  }
  std::printf("## Keystroke to echo, `bash` %s, %zu keys 20 ms apart\n\n",
              beside_flood ? "beside another pane's `cat` loop" : "at rest", page.size());
  std::printf("| path | median | p95 | p99 | max |\n|---|---|---|---|---|\n");
  auto row = [](const char* what, const std::vector<double>& v) {
    std::printf("| %s | %.2f ms | %.2f ms | %.2f ms | %.2f ms |\n", what, percentile_of(v, 0.5), percentile_of(v, 0.95),
                percentile_of(v, 0.99), percentile_of(v, 1.0));
  };
  row("widget input -> pane -> bash -> event -> page listener (as timed here)", page);
  row("the timing's own hops into the page and back", hops);
  row("raw pseudo-terminal", bare);
  std::printf("\npage path less its timing hops: median %.2f ms (raw %.2f ms, %+.2f ms)\n",
              percentile_of(page, 0.5) - percentile_of(hops, 0.5), percentile_of(bare, 0.5),
              percentile_of(page, 0.5) - percentile_of(hops, 0.5) - percentile_of(bare, 0.5));
  return 0;
}
// The script that builds, in the page, a stored workspace of about `mib` MiB of the given shape:
// "sessions" a long history of sessions, each with its panes, agents and prompts; "output" the
// recent output of many panes (as a store's terminalOutput, each pane up to its limits) beside
// a few sessions; "prompts" a long prompt history; "tasks" many tasks and missions; "mixed" a
// quarter of each; "agents" the history of sessions whose agents were running in their panes
// on tasks when the app closed (panes saved before they kept their own session), as a
// coordinated run leaves it.
std::string stored_workspace_script(int mib, const std::string& shape) {
  return
      "const shape = '" + shape + "'; const budget = " + std::to_string(mib) + " * 1048576;"
      "const share = shape === 'mixed' ? budget / 4 : budget;"
      "const want = (k) => shape === k || shape === 'mixed';"
      "const stamp = '2026-12-16T00:00:00.000Z';"
      "const project = (i) => ({id: 'proj-' + i, name: 'project ' + i, path: '/work/p' + i, framework: 'unknown',"
      "  packageManager: 'unknown', createdAt: stamp, updatedAt: stamp, lastOpenedAt: stamp});"
      "const sessions = []; const promptHistory = []; const tasks = []; const missions = []; const terminalOutput = {};"
      "const prompt = 'p'.repeat(400);"
      "let size = 0;"
      "const agentsToo = shape === 'agents' || shape === 'mixed';"
      "if (want('sessions') || shape === 'output' || shape === 'agents') for (let i = 0; size < (shape === 'output' ? 1048576 : share); i++) {"
      "  const proj = project(i);"
      "  const agents = agentsToo ? Array.from({length: 5}, (_, j) => ({id: `agent-${i}-${j}`, name: 'Agent ' + j, cliType: 'claude',"
      "    status: 'running', sessionId: `session-${i}-${j}`, currentTask: `task-${i}-${j}`, assignedTerminalPane: `pane-${i}-${j}`})) : [];"
      "  const panes = Array.from({length: 20}, (_, j) => {"
      "    const pane = {id: `pane-${i}-${j}`, workspaceId: 'main', tabId: 'main-build', title: 'Shell ' + j, cwd: proj.path,"
      "      shell: '/bin/sh', status: 'idle'};"
      "    if (agentsToo && j < 10) Object.assign(pane, {agentId: `agent-${i}-${j % 5}`, taskId: `task-${i}-${j}`, status: 'running'});"
      "    if (agentsToo && j === 10) Object.assign(pane, {agentId: `agent-${i}-0`, oneShot: true, taskId: `task-${i}-${j}`});"
      "    return pane;"
      "  });"
      "  if (agentsToo) for (let j = 0; j <= 10; j++) tasks.push({id: `task-${i}-${j}`, title: 'task ' + j, description: 'd',"
      "    status: 'Running', priority: 'medium', createdAt: stamp, updatedAt: stamp});"
      "  const promptHistory = Array.from({length: 40}, (_, j) => ({id: `pr-${i}-${j}`, text: prompt, createdAt: stamp}));"
      "  const session = {project: proj, summary: {name: proj.name, path: proj.path}, layoutCount: 20, agents, panes, promptHistory};"
      "  sessions.push(session); size += JSON.stringify(session).length;"
      "}"
      "if (want('output')) {"
      "  const line = '\\x1b[32m\u2713\\x1b[0m \u2502 ' + 'o'.repeat(240) + ' \u2500\u2500 ' + 'x'.repeat(240) + '\\r\\n';"
      "  const chunk = line.repeat(1);"
      "  for (let i = 0; size < budget && (shape === 'output' || size < 2 * share); i++) {"
      "    const chunks = []; let chars = 0;"
      "    while (chunks.length < 1000 && chars + chunk.length <= 524288) { chunks.push(chunk); chars += chunk.length; }"
      "    terminalOutput['out-' + i] = chunks; size += chars + 8 * chunks.length;"
      "  }"
      "}"
      "if (want('prompts')) for (let i = 0; size < (shape === 'mixed' ? 3 * share : share); i++) {"
      "  const p = {id: 'prompt-' + i, text: prompt + i, createdAt: stamp, paneIds: ['pane-a', 'pane-b']};"
      "  promptHistory.push(p); size += JSON.stringify(p).length;"
      "}"
      "if (want('tasks')) for (let i = 0; size < budget; i++) {"
      "  if (i % 10 === 0) { const m = {id: 'mission-' + i, title: 'mission ' + i, goal: prompt, status: 'active', createdAt: stamp, updatedAt: stamp};"
      "    missions.push(m); size += JSON.stringify(m).length; }"
      "  const t = {id: 'task-' + i, title: 'task ' + i, description: prompt, status: 'todo', priority: 'medium',"
      "    missionId: 'mission-' + (i - i % 10), createdAt: stamp, updatedAt: stamp};"
      "  tasks.push(t); size += JSON.stringify(t).length;"
      "}"
      "const s = window.__TANDREL_STORE__.getState();"
      "const first = sessions[0] ?? {project: project(0), summary: {name: 'project 0', path: '/work/p0'}};"
      "const value = {view: 'workspace', project: first.project, projectSummary: first.summary,"
      "  workspaceHistory: sessions, panes: [], agents: [], layoutCount: 4, terminalLayout: 'auto', rightDockTab: 'commander',"
      "  promptHistory, previewUrl: '', previewDraftUrl: 'http://localhost:5173', missions, tasks, settings: s.settings};"
      "if (Object.keys(terminalOutput).length > 0) value.terminalOutput = terminalOutput;"
      "const text = JSON.stringify(value);"
      "const t0 = performance.now(); JSON.parse(text); const parseMs = performance.now() - t0;"
      "await window.__TANDREL__.invoke('update_settings', {key: 'workspaceState', value});"
      "const counts = [sessions.length, promptHistory.length, tasks.length, missions.length].join(',');"
      "return JSON.stringify({bytes: text.length, sessions: sessions.length, prompts: promptHistory.length,"
      "  tasks: tasks.length, missions: missions.length, outputPanes: Object.keys(terminalOutput).length, counts, parseMs});";
}

// A stored workspace of about `mib` MiB of `shape` (see above) restored by a fresh page: seconds
// from the reload until the page shows a screen and until its store holds the workspace, the
// longest the page took to answer meanwhile, against JSON.parse of the same text in the same page
// (run with 1 MiB for the reload itself).
// Changes the stored text of the workspace (a space before it) behind the app's back, so the
// next read finds a text this process has not checked, as the first read after a start does.
bool make_stored_text_cold() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(std::getenv("XDG_DATA_HOME"), ec)) {
    if (entry.path().filename() != db::kDatabaseFile) continue;
    sqlite3* handle = nullptr;
    if (sqlite3_open(entry.path().c_str(), &handle) != SQLITE_OK) return false;
    sqlite3_busy_timeout(handle, 5000);
    const int rc = sqlite3_exec(handle, "UPDATE settings SET valueJson = ' ' || valueJson WHERE key = 'workspaceState'",
                                nullptr, nullptr, nullptr);
    sqlite3_close(handle);
    return rc == SQLITE_OK;
  }
  return false;
}

int restore_workspace(WebKitWebView* view, int mib, const std::string& shape, bool cold) {
  constexpr double kAfterRestoreSeconds = 10;
  test::TempDir project;
  if (!bench::open_one_pane(view, "bench-restore", project.path(), "/bin/sh")) return 1;
  auto made = test::run_script(view, stored_workspace_script(mib, shape), std::chrono::minutes(5));
  if (!made.ok) {
    std::fprintf(stderr, "the stored workspace was not made: %s\n", made.value.c_str());
    return 1;
  }
  const Json facts = parse_json_text(made.value).value();
  if (cold && !make_stored_text_cold()) {
    std::fprintf(stderr, "the stored text could not be changed\n");
    return 1;
  }
  if (!test::run_script(view, "window.__benchPageBefore = true; return '';").ok) return 1;
  const auto start = Clock::now();
  webkit_web_view_reload(view);
  const auto seconds_since = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };
  bool restored = false;
  double painted_s = -1;
  double longest_answer_s = 0;
  while (seconds_since() < 300 && !restored) {
    const double asked = seconds_since();
    auto r = test::run_script(view, "const s = window.__TANDREL_STORE__?.getState();"
                                    "if (window.__benchPageBefore) return 'before';"
                                    "const shown = document.querySelector('.tn-frame') !== null;"
                                    "const counts = s ? [s.workspaceHistory.length, s.promptHistory.length, s.tasks.length,"
                                    "  s.missions.length].join(',') : '';"
                                    "return (shown ? 'shown ' : 'blank ') + counts;",
                              std::chrono::minutes(5));
    if (r.ok && r.value == "before") {
      test::pump_until([] { return false; }, std::chrono::milliseconds(5));
      continue;
    }
    longest_answer_s = std::max(longest_answer_s, seconds_since() - asked);
    if (r.ok && painted_s < 0 && r.value.starts_with("shown ")) painted_s = seconds_since();
    restored = r.ok && r.value == "shown " + facts["counts"].get<std::string>();
    if (!restored) test::pump_until([] { return false; }, std::chrono::milliseconds(20));
  }
  const double restore_s = seconds_since();
  // What follows the restore (the saved screen shown again, the saves it brings) shares the
  // page's thread: how long the page keeps the user waiting in the next seconds.
  double longest_after_s = 0;
  double saved_view_s = -1;
  while (restored && seconds_since() < restore_s + kAfterRestoreSeconds) {
    const double asked = seconds_since();
    auto r = test::run_script(view, "return window.__TANDREL_STORE__.getState().view;", std::chrono::minutes(5));
    longest_after_s = std::max(longest_after_s, seconds_since() - asked);
    if (saved_view_s < 0 && r.ok && r.value == "workspace") saved_view_s = seconds_since();
    test::pump_until([] { return false; }, std::chrono::milliseconds(20));
  }
  auto parse_again = test::run_script(view, "const s = window.__TANDREL_STORE__.getState();"
      "const text = JSON.stringify({workspaceHistory: s.workspaceHistory, promptHistory: s.promptHistory, tasks: s.tasks,"
      "  missions: s.missions, terminalOutput: s.terminalOutput});"
      "const t0 = performance.now(); JSON.parse(text); return String(Math.round(performance.now() - t0));");
  // The stored value's way into the page alone: the native read and the bridge, the page's
  // JSON.parse of the reply included (the text is checked by now, as on every read but the first).
  auto read_alone = test::run_script(view, "const t0 = performance.now(); await window.__TANDREL__.invoke('get_settings');"
                                           "return String(Math.round(performance.now() - t0));", std::chrono::minutes(5));
  std::printf("## Restoring a stored workspace of %.1f MiB, shape \"%s\" (%d sessions, %d prompts, %d tasks, %d missions, "
              "output of %d panes)\n\n",
              facts["bytes"].get<double>() / (1 << 20), shape.c_str(), facts["sessions"].get<int>(),
              facts["prompts"].get<int>(), facts["tasks"].get<int>(), facts["missions"].get<int>(),
              facts["outputPanes"].get<int>());
  std::printf("| measure | figure |\n|---|---|\n");
  std::printf("| reload to a screen shown | %.2f s |\n", painted_s);
  std::printf("| reload to the store holding it | %s%.2f s |\n", restored ? "" : "(not within 300 s) ", restore_s);
  std::printf("| longest wait for the page to answer meanwhile | %.2f s |\n", longest_answer_s);
  std::printf("| reload to the saved screen shown again | %.2f s |\n", saved_view_s);
  std::printf("| longest wait for the page to answer in the %.0f s after | %.2f s |\n", kAfterRestoreSeconds,
              longest_after_s);
  std::printf("| get_settings from the page once more, the text checked | %s ms |\n", read_alone.ok ? read_alone.value.c_str() : "?");
  std::printf("| JSON.parse of the same text in the page, before / after | %.0f ms / %s ms |\n",
              facts["parseMs"].get<double>(), parse_again.ok ? parse_again.value.c_str() : "?");
  return restored ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--spinner-program") == 0) bench::run_spinner_program();
  int spinner_seconds = 0, spinner_panes = 0, show_panes = 0, beside_hidden_mib = 0, beside_hidden_rounds = 3;
  bool spinner_tmux = true;
  std::string accel;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--no-tmux") == 0) spinner_tmux = false;
    if (i + 1 >= argc) continue;
    if (std::strcmp(argv[i], "--spinner-seconds") == 0) spinner_seconds = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--spinner-panes") == 0) spinner_panes = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--accel") == 0) accel = argv[i + 1];
    if (std::strcmp(argv[i], "--show-again-panes") == 0) show_panes = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--beside-hidden-mib") == 0) beside_hidden_mib = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--beside-hidden-rounds") == 0) beside_hidden_rounds = std::atoi(argv[i + 1]);
  }
  std::size_t events_mib = 1024;
  std::size_t naive_mib = 256;
  int round_trips = 2000;
  int yes_seconds = 0;
  int echo_keys = 0;
  bool echo_beside_flood = false;
  int restore_mib = 0;
  std::string restore_shape = "sessions";
  bool restore_cold = false;
  std::size_t widget_mib = 0;
  int widget_rounds = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--yes-seconds") == 0) yes_seconds = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--echo-keys") == 0) echo_keys = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--restore-mib") == 0) restore_mib = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--restore-shape") == 0) restore_shape = argv[i + 1];
    if (std::strcmp(argv[i], "--restore-cold") == 0) restore_cold = std::atoi(argv[i + 1]) != 0;
    if (std::strcmp(argv[i], "--echo-beside-flood") == 0) echo_beside_flood = std::atoi(argv[i + 1]) != 0;
    if (std::strcmp(argv[i], "--widget-mib") == 0) widget_mib = std::strtoul(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--widget-rounds") == 0) widget_rounds = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--events-mib") == 0) events_mib = std::strtoul(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--round-trips") == 0) round_trips = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--naive-mib") == 0) naive_mib = std::strtoul(argv[i + 1], nullptr, 10);
  }

  test::private_display();
  test::TempDir data_home;
  setenv("XDG_DATA_HOME", data_home.path().c_str(), 1);
  setenv("XDG_CACHE_HOME", (data_home.path() / "cache").c_str(), 1);
  static GtkShell shell(0, nullptr);
  static App* app = new App(shell);
  shell.build_context();
  shell.open_windows(*app);
  app->setup();
  WebKitWebView* main_view = shell.desktop()->view(gtk::kMainLabel);
  WebKitWebView* overlay_view = shell.desktop()->view(gtk::kOverlayLabel);
  // The hidden overlay gets its page when first shown; show it once so both pages take events.
  GtkWidget* overlay_window = GTK_WIDGET(shell.desktop()->window(gtk::kOverlayLabel));
  gtk_widget_show(overlay_window);
  gtk_widget_hide(overlay_window);
  if (!test::wait_loaded(main_view, std::string(gtk::kEntryPage)) ||
      !test::wait_loaded(overlay_view, std::string(gtk::kEntryPage))) {
    std::fprintf(stderr, "the pages did not load\n");
    return 1;
  }
  // Let the front end settle (its first settings reads) before measuring.
  test::pump_until([] { return false; }, std::chrono::seconds(3));
  if (restore_mib > 0) {
    const int status = restore_workspace(main_view, restore_mib, restore_shape, restore_cold);
    std::fflush(stdout);
    std::_Exit(status);
  }
  if (spinner_seconds > 0 || show_panes > 0 || beside_hidden_mib > 0) {
    WebKitSettings* settings = webkit_web_view_get_settings(main_view);
    if (accel == "never") webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    if (accel == "always") webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS);
    std::printf("hardware acceleration policy: %d (0 on demand, 1 always, 2 never)\n\n",
                static_cast<int>(webkit_settings_get_hardware_acceleration_policy(settings)));
    // The test views (the panes' widgets) come with a reload.
    test::reload_with_test_views(main_view);
    if (!test::page_says(main_view, "return String(typeof window.__TANDREL_STORE__)", "object")) return 1;
    test::pump_until([] { return false; }, std::chrono::seconds(3));
    if (const char* size = std::getenv("SPINNER_WINDOW")) {
      int w = 0, h = 0;
      if (std::sscanf(size, "%dx%d", &w, &h) == 2)
        gtk_window_resize(GTK_WINDOW(shell.desktop()->window(gtk::kMainLabel)), w, h);
      test::pump_until([] { return false; }, std::chrono::seconds(1));
    }
    const int status = show_panes > 0          ? bench::show_again(main_view, show_panes, 6000)
                       : beside_hidden_mib > 0 ? bench::visible_beside_hidden(main_view, beside_hidden_mib, beside_hidden_rounds)
                                               : bench::spinner_cpu(main_view, spinner_seconds, spinner_panes, spinner_tmux);
    std::fflush(stdout);
    std::_Exit(status);
  }
  if (widget_mib > 0) {
    const int status = bench::widget_throughput(main_view, widget_mib, widget_rounds);
    std::fflush(stdout);
    std::_Exit(status);
  }
  if (yes_seconds > 0 || echo_keys > 0) {
    const int status = yes_seconds > 0 ? yes_in_a_pane(main_view, yes_seconds) : echo_in_a_pane(main_view, echo_keys, echo_beside_flood);
    std::fflush(stdout);
    std::_Exit(status);
  }

  std::printf("# Desktop bridge benchmark\n\n");
  constexpr int kRun = 10;
  std::printf("## Round trip of index_memory (%d calls, one at a time)\n\n", round_trips);
  std::printf("| path | median | p99 |\n|---|---|---|\n");
  {
    auto result = test::run_script(main_view,
                                   // The page's clock is coarsened to 1 ms: each sample is the
                                   // mean of a run of consecutive calls.
                                   "const times = [];"
                                   "for (let i = 0; i < " + std::to_string(round_trips / kRun) + "; i++) {"
                                   "  const t = performance.now();"
                                   "  for (let j = 0; j < " + std::to_string(kRun) + "; j++)"
                                   "    await window.__TANDREL__.invoke('index_memory', {projectId: 'bench'});"
                                   "  times.push((performance.now() - t) / " + std::to_string(kRun) + ");"
                                   "}"
                                   "return JSON.stringify(times);",
                                   std::chrono::minutes(5));
    if (!result.ok) {
      std::fprintf(stderr, "desktop round trips failed: %s\n", result.value.c_str());
      return 1;
    }
    std::vector<double> ms = parse_json_text(result.value)->get<std::vector<double>>();
    auto p = percentiles(ms);
    std::printf("| page invoke -> desktop bridge -> command -> page | %.3f ms | %.3f ms |\n", p.median, p.p99);
  }
  {
    test::TempDir host_home;
    test::HostClient host({{"XDG_DATA_HOME", host_home.path().string()}});
    host.call("index_memory", {{"projectId", "bench"}});
    std::vector<double> ms;
    for (int i = 0; i < round_trips; ++i) {
      const auto t = Clock::now();
      host.call("index_memory", {{"projectId", "bench"}});
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
    }
    auto p = percentiles(ms);
    std::printf("| JSON line -> tandrel-host -> command -> JSON line | %.3f ms | %.3f ms |\n", p.median, p.p99);
  }

  // Events: both pages listen, as the app's and the overlay's pages would. A page that is behind
  // gets a pane's output gathered into fewer events, so what is counted is characters.
  const std::string listen =
      "window.__chars = 0; window.__count = 0;"
      "window.__TANDREL__.listen('terminal-output', p => { window.__chars += p.data.length; window.__count++; });"
      "return 'null';";
  if (!test::run_script(main_view, listen).ok || !test::run_script(overlay_view, listen).ok) return 1;
  constexpr std::size_t kChunk = 64 * 1024;
  // Events queued ahead of the page at most: a bounded backlog, as flow control would keep it.
  constexpr std::size_t kWindow = 64;
  const std::size_t total = events_mib * 1024 * 1024 / kChunk;
  const std::string chunk = terminal_chunk(kChunk);
  OrderedJson payload = OrderedJson::object();
  payload["paneId"] = "bench-pane";
  payload["data"] = chunk;
  payload["processId"] = 1;
  const std::string escaped = to_json_text(payload);
  const std::size_t chunk_chars = terminal::utf16_length(chunk);

  test::pump_until([] { return false; }, std::chrono::seconds(2));
  const auto before = bench::web_processes();
  // Events' worth of characters the page has received. Asks the page at most every 5 ms: each
  // look is a round trip of its own.
  auto last_look = Clock::now() - std::chrono::seconds(1);
  std::size_t last_count = 0;
  auto page_count = [&](WebKitWebView* view) -> std::size_t {
    if (Clock::now() - last_look < std::chrono::milliseconds(5)) return view == main_view ? last_count : 0;
    last_look = Clock::now();
    auto r = test::run_script(view, "return String(window.__chars)");
    const std::size_t n = r.ok ? std::stoul(r.value) / chunk_chars : 0;
    if (view == main_view) last_count = n;
    return n;
  };
  const auto start = Clock::now();
  std::size_t sent = 0;
  while (sent < total) {
    const std::size_t target = std::min(total, sent + kWindow);
    for (; sent < target; ++sent) shell.emit_terminal_output("bench-pane", 1, chunk);
    const std::size_t low = sent > kWindow ? sent - kWindow : 0;
    test::pump_until([&] { return page_count(main_view) >= low; }, std::chrono::minutes(2));
  }
  test::pump_until([&] { return page_count(main_view) >= total; }, std::chrono::minutes(5));
  test::pump_until(
      [&] {
        auto r = test::run_script(overlay_view, "return String(window.__chars)");
        return r.ok && std::stoul(r.value) >= total * chunk_chars;
      },
      std::chrono::minutes(5));
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  test::pump_until([] { return false; }, std::chrono::seconds(3));

  auto arrived = test::run_script(main_view, "return String(window.__count)");
  std::printf("\n## %zu MiB of terminal-output events (%zu events of 64 KiB, %zu bytes as JSON), to both pages\n\n",
              events_mib, total, escaped.size());
  std::printf("delivered to the main page in %.1f s (%.0f MiB/s), arriving as %s events\n\n", seconds,
              static_cast<double>(events_mib) / seconds, arrived.ok ? arrived.value.c_str() : "?");
  std::printf("| web process | resident before | resident after | growth |\n|---|---|---|---|\n");
  for (const auto& [pid, name, rss] : before) {
    const long after = rss_of(pid);
    std::printf("| %d | %.1f MiB | %.1f MiB | %+.1f MiB |\n", pid, rss / 1024.0, after / 1024.0,
                (after - rss) / 1024.0);
  }

  // For comparison, what the bridge avoids: the same events spliced into the source of scripts
  // that the main page evaluates.
  if (naive_mib > 0) {
    if (!test::run_script(main_view, "window.__naive = 0; window.__benchDeliver = p => { window.__naive++; };"
                                     " return 'null';")
             .ok) {
      return 1;
    }
    const std::size_t naive_total = naive_mib * 1024 * 1024 / kChunk;
    const std::string script = "window.__benchDeliver(" + escaped + ");";
    const auto naive_before = bench::web_processes();
    const auto naive_start = Clock::now();
    std::size_t done = 0;
    for (std::size_t i = 0; i < naive_total; ++i) {
      webkit_web_view_evaluate_javascript(main_view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                          nullptr, nullptr,
                                          [](GObject*, GAsyncResult*, gpointer d) { ++*static_cast<std::size_t*>(d); },
                                          &done);
      if (i % kWindow == kWindow - 1) test::pump_until([&] { return done + kWindow > i; }, std::chrono::minutes(2));
    }
    test::pump_until([&] { return done >= naive_total; }, std::chrono::minutes(5));
    const double naive_seconds = std::chrono::duration<double>(Clock::now() - naive_start).count();
    test::pump_until([] { return false; }, std::chrono::seconds(3));
    std::printf("\n## For comparison: %zu MiB of the same events as evaluated scripts (payload in the source), main "
                "page only\n\n",
                naive_mib);
    std::printf("evaluated in %.1f s (%.0f MiB/s)\n\n", naive_seconds, static_cast<double>(naive_mib) / naive_seconds);
    std::printf("| web process | resident before | resident after | growth |\n|---|---|---|---|\n");
    for (const auto& [pid, name, rss] : naive_before) {
      const long after = rss_of(pid);
      std::printf("| %d | %.1f MiB | %.1f MiB | %+.1f MiB |\n", pid, rss / 1024.0, after / 1024.0,
                  (after - rss) / 1024.0);
    }
  }
  std::fflush(stdout);
  std::_Exit(0);
}
