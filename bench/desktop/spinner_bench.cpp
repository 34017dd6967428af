/*
 * Compares the CPU cost of panes running a terminal animation in the app against the same program
 * under tmux. It also measures how fast visible panes print beside hidden ones. CPU comes from
 * /proc tick counters read around a timed window, summed over this process, its WebKit children
 * and Xvfb (or tmux's client and server), as percent of one core. The spinner is this executable,
 * started from a generated shell script into run_spinner_program.
 */
#include "spinner_bench.h"

#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "desktop/harness.h"
#include "desktop/workspace_snapshot.h"
#include "support/temp_dir.h"
#include "child_processes.h"

namespace tandrel::bench {

namespace {

using Clock = std::chrono::steady_clock;

// One tick of an agent's "thinking" line: spinner glyph, coloured status, elapsed time, a
// second line of hints, each put in place by cursor addressing. About 230 bytes.
std::string spinner_tick(int n) {
  static const char* glyphs[] = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};
  char buf[512];
  // At one tick per 50 ms, n / 20 is whole seconds and (n / 2) % 10 tenths. For n = 37 that gives
  // glyph 7, "1.8s" and 1459 tokens. Rows 20 and 21 are redrawn in place and the cursor is parked
  // on row 24.
  std::snprintf(buf, sizeof buf,
                "\x1b[20;3H\x1b[1;38;5;208m%s\x1b[0m \x1b[38;5;252mThinking about the change to the "
                "parser\x1b[0m \x1b[2m(%d.%ds · esc to interrupt)\x1b[0m\x1b[K"
                "\x1b[21;3H\x1b[38;5;244m↳ reading src/parser/expression.ts · %d tokens\x1b[0m\x1b[K\x1b[24;1H",
                glyphs[n % 10], n / 20, (n / 2) % 10, 1200 + n * 7);
  return buf;
}

void write_all(int fd, const std::string& text) {
  std::size_t at = 0;
  while (at < text.size()) {
    const ssize_t n = ::write(fd, text.data() + at, text.size() - at);
    // A failed or zero-byte write ends the process at once, so the spinner stops when its terminal
    // goes away.
    if (n <= 0) _exit(0);  // hung up
    at += static_cast<std::size_t>(n);
  }
}

// Cumulative user plus system ticks; Tmux::ticks reuses the slots for its client and server.
struct CpuTicks {
  long app = 0, web = 0, x = 0;
};

long ticks_of(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The name in parentheses may hold spaces, so fields are split only after the last ')'.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  // Fields after the name: state is the 3rd field; utime and stime the 14th and 15th.
  std::vector<std::string> fields;
  // close + 2 skips ')' and the space, so fields[0] is the state (field 3), fields[11] utime
  // (field 14) and fields[12] stime (field 15).
  std::size_t at = close + 2;
  while (at < text.size()) {
    const auto space = text.find(' ', at);
    fields.push_back(text.substr(at, space - at));
    if (space == std::string::npos) break;
    at = space + 1;
  }
  // An unreadable or short stat file counts as zero ticks.
  if (fields.size() < 13) return 0;
  return std::stol(fields[11]) + std::stol(fields[12]);
}

CpuTicks app_ticks() {
  CpuTicks t;
  t.app = ticks_of(getpid());
  for (const auto& [pid, name, rss] : children_of(getpid())) {
    if (name.find("WebKit") != std::string::npos) t.web += ticks_of(pid);
    if (name.find("Xvfb") != std::string::npos) t.x += ticks_of(pid);
  }
  return t;
}

struct Share {
  double app = 0, web = 0, x = 0;
  double total_without_x() const { return app + web; }
};

// Percent of one core over a window of `seconds`, the main loop running meanwhile.
Share measure(int seconds, const std::function<CpuTicks()>& ticks, bool pump) {
  // Ticks are in 1/hz seconds: 50 ticks at hz 100 over a 5 s window is 0.5 s of CPU, or 10% of one
  // core. Wall time is measured, so a window that runs long is divided by its real length.
  const double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
  const CpuTicks a = ticks();
  const auto start = Clock::now();
  if (pump) {
    test::pump_until([] { return false; }, std::chrono::seconds(seconds));
  } else {
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
  }
  const CpuTicks b = ticks();
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  auto pct = [&](long d) { return 100.0 * static_cast<double>(d) / hz / wall; };
  return {pct(b.app - a.app), pct(b.web - a.web), pct(b.x - a.x)};
}

std::string spinner_script(const std::filesystem::path& dir) {
  char self[4096];
  // readlink does not terminate its result, so the terminator is placed by hand; on failure the
  // path is empty.
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  self[n > 0 ? n : 0] = 0;
  const auto path = dir / "spinner.sh";
  std::ofstream(path) << "#!/bin/sh\nexec '" << self << "' --spinner-program 1\n";
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path.string();
}

// The last two columns are app+web and that plus X; for tmux rows X stays zero.
void print_row(const char* who, int panes, const char* state, const Share& s) {
  std::printf("| %s | %d | %s | %.1f%% | %.1f%% | %.1f%% | %.1f%% |\n", who, panes, state, s.app, s.web,
              s.total_without_x(), s.total_without_x() + s.x);
  std::fflush(stdout);
}

// Fresh ids for every count: a pane kept across two layouts would keep its ended process.
std::string pane_id(int count, int i, const std::string& tag = "spin") {
  return tag + "-" + std::to_string(count) + "-" + std::to_string(i);
}

// Replaces the workspace with `count` bash panes tagged `tag`, then waits until the store holds
// exactly that many, all running and each with a widget.
bool app_panes(WebKitWebView* view, int count, const std::filesystem::path& project, const std::string& tag = "spin") {
  std::vector<std::string> ids;
  for (int i = 0; i < count; ++i) ids.push_back(pane_id(count, i, tag));
  const Json snapshot = test::shell_workspace(ids, "bench-project", project.string(), "/bin/bash");
  auto hydrated = test::run_script(view, "const s = window.__TANDREL_STORE__.getState();"
                                         "s.hydratePersistedWorkspace(" + snapshot.dump() + ");"
                                         "window.__TANDREL_STORE__.getState().setView('workspace'); return 'ok';");
  if (!hydrated.ok) return false;
  return test::page_says(view,
                         "const s = window.__TANDREL_STORE__.getState();"
                         "return String(s.panes.length === " + std::to_string(count) +
                             " && s.panes.every(p => p.status === 'running') && "
                             "s.panes.every(p => window.__TANDREL_TERMINALS__?.has(p.id)))",
                         "true");
}

// Ids are rebuilt from `count` and `tag`, so they must match the app_panes call that made the
// panes.
void end_app_panes(WebKitWebView* view, int count, const std::string& tag = "spin") {
  std::string script;
  for (int i = 0; i < count; ++i)
    script += "window.__TANDREL__.invoke('kill_process', {paneId: '" + pane_id(count, i, tag) + "'});";
  test::run_script(view, script + "return 'ok';");
  test::pump_until([] { return false; }, std::chrono::seconds(1));
}

void type_everywhere(WebKitWebView* view, int count, const std::string& line) {
  std::string script;
  for (int i = 0; i < count; ++i)
    script += "window.__TANDREL__.invoke('write_to_process', {paneId: '" + pane_id(count, i) + "', input: " +
              Json(line + "\r").dump() + "});";
  test::run_script(view, script + "return 'ok';");
}

// tmux's server and an attached client drawing into a pseudo-terminal this process drains.
class Tmux {
 public:
  Tmux(int panes, const std::string& spinner) : socket_("tandrel-bench-" + std::to_string(getpid())) {
    // 240x70 matches the client's pseudo-terminal below; each split is retiled so all panes stay
    // on screen.
    run({"new-session", "-d", "-x", "240", "-y", "70", spinner});
    for (int i = 1; i < panes; ++i) {
      run({"split-window", spinner});
      run({"select-layout", "tiled"});
    }
    struct winsize ws {};
    ws.ws_row = 70;
    ws.ws_col = 240;
    client_ = forkpty(&master_, nullptr, nullptr, &ws);
    if (client_ == 0) {
      setenv("TERM", "xterm-256color", 1);
      execlp("tmux", "tmux", "-L", socket_.c_str(), "attach", static_cast<char*>(nullptr));
      _exit(127);
    }
    // Output is read and discarded, so the pseudo-terminal's buffer does not fill while the client
    // draws.
    drain_ = std::thread([this] {
      char buf[65536];
      while (!stop_ && ::read(master_, buf, sizeof buf) > 0) {
      }
    });
    std::this_thread::sleep_for(std::chrono::seconds(2));
  }
  // The server goes first, then the client. Closing the master lets a blocked read in the drain
  // thread return so the join finishes.
  ~Tmux() {
    run({"kill-server"});
    stop_ = true;
    if (client_ > 0) {
      kill(client_, SIGTERM);
      waitpid(client_, nullptr, 0);
    }
    ::close(master_);
    if (drain_.joinable()) drain_.join();
  }
  // A new window running a long sleep becomes the shown one, leaving the spinner panes running out
  // of sight.
  void hide() { run({"new-window", "sleep 100000"}); }
  CpuTicks ticks() {
    // The server's pid is looked up until one is read, then kept.
    if (server_ <= 0) {
      const std::string line = "tmux -L " + socket_ + " display-message -p '#{pid}'";
      if (FILE* out = popen(line.c_str(), "r")) {
        if (std::fscanf(out, "%d", &server_) != 1) server_ = -1;
        pclose(out);
      }
    }
    CpuTicks t;
    t.app = client_ > 0 ? ticks_of(client_) : 0;
    // Client ticks fill `app` and server ticks fill `web`, matching the table's column heads.
    t.web = server_ > 0 ? ticks_of(server_) : 0;
    return t;
  }

 private:
  void run(std::vector<std::string> args) {
    std::string line = "tmux -f /dev/null -L " + socket_;
    for (const auto& a : args) line += " '" + a + "'";
    if (std::system(line.c_str()) != 0) std::fprintf(stderr, "tmux failed: %s\n", line.c_str());
  }
  std::string socket_;
  int master_ = -1;
  pid_t client_ = -1;
  int server_ = -1;
  std::atomic<bool> stop_{false};
  std::thread drain_;
};

}  // namespace

void run_spinner_program() {
  // Switches to the alternate screen and clears it, then draws 40 fixed lines once in colours 17
  // to 56.
  std::string frame = "\x1b[?1049h\x1b[H\x1b[2J";
  for (int row = 1; row <= 40; ++row) {
    frame += "\x1b[" + std::to_string(row) + ";1H\x1b[38;5;" + std::to_string(16 + row) + "m│\x1b[0m line " +
             std::to_string(row) + " of the agent's transcript, as it stands while the model thinks";
  }
  write_all(1, frame);
  for (int n = 0;; ++n) {
    write_all(1, spinner_tick(n));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// For each pane count, measures idle shells, then the spinner on screen, then the spinner with the
// tasks view shown. If asked, it then measures tmux, visible and behind another window.
int spinner_cpu(WebKitWebView* view, int seconds, int only_panes, bool tmux) {
  test::TempDir project;
  const std::string spinner = spinner_script(project.path());
  std::printf("## Panes of spinning programs: CPU in %% of one core (%d s windows)\n\n", seconds);
  std::printf("| who | panes | state | app (or tmux client) | web (or tmux server) | app+web | with X server |\n");
  std::printf("|---|---|---|---|---|---|---|\n");
  const std::vector<int> counts = only_panes > 0 ? std::vector<int>{only_panes} : std::vector<int>{1, 4, 8, 16};
  auto app = [] { return app_ticks(); };
  for (int count : counts) {
    if (!app_panes(view, count, project.path())) {
      std::fprintf(stderr, "the %d panes did not start\n", count);
      return 1;
    }
    test::pump_until([] { return false; }, std::chrono::seconds(3));
    print_row("app", count, "idle at a prompt", measure(seconds, app, true));
    // SPINNER_PAGE_SCRIPT, if set, runs in the page before the spinners start; SPINNER_PAGE_REPORT
    // runs after the on-screen window and its result is printed.
    if (const char* extra = std::getenv("SPINNER_PAGE_SCRIPT")) test::run_script(view, std::string(extra) + "; return 'ok';");
    type_everywhere(view, count, "exec " + spinner);
    test::pump_until([] { return false; }, std::chrono::seconds(2));
    print_row("app", count, "spinning, on screen", measure(seconds, app, true));
    if (const char* report = std::getenv("SPINNER_PAGE_REPORT")) {
      auto r = test::run_script(view, report);
      std::printf("page: %s\n", r.value.c_str());
    }
    test::run_script(view, "window.__TANDREL_STORE__.getState().setView('tasks'); return 'ok';");
    test::pump_until([] { return false; }, std::chrono::seconds(2));
    print_row("app", count, "spinning, other screen shown", measure(seconds, app, true));
    test::run_script(view, "window.__TANDREL_STORE__.getState().setView('workspace'); return 'ok';");
    end_app_panes(view, count);
  }
  if (!tmux) return 0;
  for (int count : counts) {
    // Each count gets a new tmux server, torn down when `t` leaves scope.
    Tmux t(count, spinner);
    auto ticks = [&t] { return t.ticks(); };
    print_row("tmux", count, "spinning, on screen", measure(seconds, ticks, false));
    t.hide();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    print_row("tmux", count, "spinning, other window shown", measure(seconds, ticks, false));
  }
  return 0;
}

// Sixteen panes, four visible and twelve parked, in three scenarios for the hidden ones. Each
// round times the four visible panes printing the file until all four show its end marker.
int visible_beside_hidden(WebKitWebView* view, int mib, int rounds) {
  constexpr int kPanes = 16;
  constexpr int kVisible = 4;
  test::TempDir project;
  const std::string spinner = spinner_script(project.path());
  {
    std::ofstream file(project.path() / "big.txt", std::ios::binary);
    std::string line;
    // Writes whole lines until at least `mib` MiB, so the file may end up to one line over.
    for (long i = 0, written = 0; written < static_cast<long>(mib) * 1024 * 1024; ++i) {
      line = "\x1b[3" + std::to_string(i % 8) + "m" + std::to_string(i) + "\x1b[0m " + std::string(90, 'a' + i % 26) + "\n";
      file << line;
      written += static_cast<long>(line.size());
    }
  }
  std::printf("## Four panes on screen printing %d MiB each, twelve hidden\n\n", mib);
  std::printf("| the twelve hidden | round | four on screen: time to their end | MiB/s a pane | app | web | app+web |\n");
  std::printf("|---|---|---|---|---|---|---|\n");
  std::fflush(stdout);
  int scenario = 0;
  for (const char* hidden : {"idle at a prompt", "spinning", "printing the file in a loop"}) {
    // A new tag per scenario gives new ids such as beside1-16-0, since the count stays 16.
    const std::string tag = "beside" + std::to_string(++scenario);
    const auto id = [&](int i) { return pane_id(kPanes, i, tag); };
    if (!app_panes(view, kPanes, project.path(), tag)) {
      std::fprintf(stderr, "the panes did not start\n");
      return 1;
    }
    std::string ids = "[";
    for (int i = kVisible; i < kPanes; ++i) ids += (i > kVisible ? ",'" : "'") + id(i) + "'";
    ids += "]";
    // Hidden as the page hides a pane it does not show (another pane maximized, another screen).
    test::run_script(view, "for (const id of " + ids + ") window.__TANDREL_TERMINALS__.get(id).park(); return 'ok';");
    std::string start;
    for (int i = kVisible; i < kPanes; ++i) {
      std::string line;
      if (std::strcmp(hidden, "spinning") == 0) line = "exec " + spinner;
      if (std::strcmp(hidden, "printing the file in a loop") == 0) line = "while :; do cat big.txt; done";
      // In the idle scenario no line is chosen, so the hidden shells stay at their prompt.
      if (!line.empty()) {
        start += "window.__TANDREL__.invoke('write_to_process', {paneId: '" + id(i) + "', input: " +
                 Json(line + "\r").dump() + "});";
      }
    }
    test::run_script(view, start + "return 'ok';");
    test::pump_until([] { return false; }, std::chrono::seconds(3));
    for (int round = 1; round <= rounds; ++round) {
      const std::string marker = "vis-" + std::to_string(round) + "-end";
      std::string go, done = "return String([";
      for (int i = 0; i < kVisible; ++i) {
        // The marker is typed as vis-"1-end" in round 1, so the echoed command never equals
        // vis-1-end; only echo's output does.
        go += "window.__TANDREL__.invoke('write_to_process', {paneId: '" + id(i) +
              "', input: 'clear; cat big.txt; echo " + marker.substr(0, 4) + "\"" + marker.substr(4) + "\"\\r'});";
        done += std::string(i > 0 ? "," : "") + "'" + id(i) + "'";
      }
      done += "].every(id => window.__TANDREL_TERMINALS__.get(id).screen().split('\\n').some(l => l.trim() === '" + marker + "')))";
      // app_ticks includes the WebKit children, so these figures cover app and web but not X.
      const CpuTicks a = app_ticks();
      const auto begin = Clock::now();
      test::run_script(view, go + "return 'ok';");
      const bool ended = test::page_says(view, done, "true", std::chrono::minutes(5));
      const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
      const CpuTicks b = app_ticks();
      const double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
      auto pct = [&](long d) { return 100.0 * static_cast<double>(d) / hz / seconds; };
      // MiB/s is mib over the round's time, since each visible pane prints the whole file; a round
      // that timed out is still printed, marked.
      std::printf("| %s | %d | %s%.2f s | %.1f | %.1f%% | %.1f%% | %.1f%% |\n", hidden, round, ended ? "" : "(not ended) ",
                  seconds, mib / seconds, pct(b.app - a.app), pct(b.web - a.web), pct(b.app - a.app + b.web - a.web));
      std::fflush(stdout);
    }
    end_app_panes(view, kPanes, tag);
  }
  return 0;
}

}  // namespace tandrel::bench
