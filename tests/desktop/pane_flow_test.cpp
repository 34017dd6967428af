// A flood through the app's own page into two panes' terminal widgets, on a private X display:
// the page acknowledges what its widgets take, so the programs go on to their end, every line
// arrives in order (through output gathered into larger events while the page is behind), and
// what waits in the page for a widget stays within what the native side lets out unacknowledged.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "desktop/desktop_app.h"
#include "desktop/harness.h"
#include "desktop/workspace_snapshot.h"
#include "app/app.h"
#include "lib/json_text.h"
#include "platform/gtk/assets.h"
#include "platform/gtk/gtk_shell.h"
#include "support/temp_dir.h"
#include "terminal/manager.h"
#include "terminal/output_flow.h"
#include "terminal/streaming.h"

namespace tandrel {
namespace {

using Clock = std::chrono::steady_clock;
// Two panes: one pane alone never has enough out at once for the page to fall behind by more
// deliveries than the desktop lets be in flight, so only together do they make it gather output.
constexpr const char* kPanes[] = {"flood-pane", "flood-pane-2"};
// Far more than the native side lets out unacknowledged, even in the widest window a page may
// ask for (about 7.9 M characters a pane), and more than the widget parses in the time the
// program takes to print it, so the page's queue would grow past that bound if the page
// acknowledged before its widget took the output.
constexpr int kLines = 1000000;

class PaneFlowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto& desktop = test::open_desktop_app();
    shell_ = desktop.shell;
    app_ = desktop.app;
    ASSERT_TRUE(test::wait_loaded(view(), std::string(gtk::kEntryPage)));
  }

  static WebKitWebView* view() { return shell_->desktop()->view(gtk::kMainLabel); }

  static std::string script(const std::string& body) {
    auto r = test::run_script(view(), body);
    EXPECT_TRUE(r.ok) << r.value;
    return r.value;
  }

  // Reloads the page with its test views on; false when the page is not the app's own front end.
  static bool reload_with_test_views() {
    test::reload_with_test_views(view());
    return test::page_says(view(), "return String(typeof window.__TANDREL_STORE__)", "object", std::chrono::seconds(60));
  }

  // The page's expression for a pane's terminal widget.
  static std::string probe(const char* pane) { return std::string("window.__TANDREL_TERMINALS__.get('") + pane + "')"; }

  // Shows a workspace of plain shell panes in `folder`, as a restored one brings, and waits for
  // every pane's widget and running shell.
  static ::testing::AssertionResult open_running_shells(const std::vector<std::string>& panes, const std::string& name,
                                                        const std::string& folder) {
    const Json snapshot = test::shell_workspace(panes, name, folder, "/bin/bash");
    script("window.__TANDREL_STORE__.getState().hydratePersistedWorkspace(" + snapshot.dump() + ");"
           "window.__TANDREL_STORE__.getState().setView('workspace'); return 'ok';");
    for (const auto& pane : panes) {
      if (!test::page_says(view(), "return String(" + probe(pane.c_str()) + " !== undefined && " +
                                       "window.__TANDREL_STORE__.getState().panes.find(p => p.id === '" + pane +
                                       "')?.status === 'running')",
                           "true", std::chrono::seconds(60))) {
        return ::testing::AssertionFailure() << pane << "'s shell did not start";
      }
    }
    return ::testing::AssertionSuccess();
  }


  static inline GtkShell* shell_ = nullptr;
  static inline App* app_ = nullptr;
};

TEST_F(PaneFlowTest, AFloodReachesTheWidgetsWholeAndInOrderWithThePagesQueuesBounded) {
  // The page's test views, then a workspace of two plain shell panes, as a restored one brings.
  if (!reload_with_test_views()) GTEST_SKIP() << "the page is not the app's own front end";
  test::TempDir project;
  const std::string folder = project.path().string();
  ASSERT_TRUE(open_running_shells({kPanes[0], kPanes[1]}, "flood-project", folder));

  // The page watches its queues meanwhile, at every turn of its event loop it gets, and notes
  // the largest event: one larger than a batch is output gathered while the page was behind.
  script("window.__mostWaiting = 0; window.__largest = 0;"
         "const probes = [" + probe(kPanes[0]) + ", " + probe(kPanes[1]) + "];"
         "const look = () => { for (const probe of probes) window.__mostWaiting = Math.max(window.__mostWaiting, probe.pending());"
         " if (!window.__floodDone) setTimeout(look, 1); }; look();"
         "window.__TANDREL__.listen('terminal-output', p => { window.__largest = Math.max(window.__largest, p.data.length); });"
         "return 'ok';");
  for (const char* pane : kPanes) {
    script("window.__TANDREL__.invoke('write_to_process', {paneId: '" + std::string(pane) + "', input: 'seq 1 " +
           std::to_string(kLines) + "; echo flood-$((6*7))-done\\r'}); return 'ok';");
  }
  for (const char* pane : kPanes) {
    ASSERT_TRUE(test::page_says(view(), "const lines = " + probe(pane) + ".screen().split('\\n');"
                                "return String(lines.some(l => l.trim() === 'flood-42-done'))",
                                "true", std::chrono::minutes(10)))
        << "the flood did not reach its end on " << pane << "'s screen";
  }
  script("window.__floodDone = true; return 'ok';");

  // The newest lines of each scrollback: consecutive and ending with the last.
  for (const char* pane : kPanes) {
    std::istringstream buffer(script("return " + probe(pane) + ".buffer()"));
    std::vector<long> numbers;
    for (std::string line; std::getline(buffer, line);) {
      line.erase(line.find_last_not_of(' ') + 1);
      if (!line.empty() && std::all_of(line.begin(), line.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        numbers.push_back(std::stol(line));
      }
    }
    ASSERT_GE(numbers.size(), 1000u) << pane;
    EXPECT_EQ(numbers.back(), kLines) << pane;
    for (std::size_t i = 1; i < numbers.size(); ++i) ASSERT_EQ(numbers[i], numbers[i - 1] + 1) << pane << " at " << i;
  }

  const long most_waiting = std::stol(script("return String(window.__mostWaiting)"));
  EXPECT_GT(most_waiting, 0) << "the flood never queued in the page: it proves nothing about the bound";
  EXPECT_LE(most_waiting, static_cast<long>(terminal::kMaxHighWatermarkChars + terminal::kMaxBatchBytes))
      << "the page held more for a pane than the native side lets out unacknowledged";
  // The widgets measured themselves under the flood, and each pane's window is the one its
  // widget asks for (within the bounds), as the next output's acknowledgement brings it.
  for (const char* pane : kPanes) {
    auto record = app_->context().manager.find(pane);
    ASSERT_NE(record, nullptr) << pane;
    const auto asked = [&] { return std::stol(script("return String(" + probe(pane) + ".window())")); };
    EXPECT_GT(asked(), 0) << pane << "'s widget was never measured";
    script("window.__TANDREL__.invoke('write_to_process', {paneId: '" + std::string(pane) +
           "', input: 'echo window-check\\r'}); return 'ok';");
    const auto window = [&] {
      return std::clamp<std::size_t>(static_cast<std::size_t>(asked()), terminal::kHighWatermarkChars,
                                     terminal::kMaxHighWatermarkChars);
    };
    EXPECT_TRUE(test::pump_until([&] { return record->output_flow()->high_watermark() == window(); }))
        << pane << ": the pane's window is " << record->output_flow()->high_watermark() << ", its widget asks for "
        << asked();
  }
  const long largest = std::stol(script("return String(window.__largest)"));
  EXPECT_GT(largest, static_cast<long>(terminal::kMaxBatchBytes))
      << "no output was gathered while the page was behind: the flood proves nothing about gathered events";
}


// Text of `lines` numbered lines mixing one- to four-byte characters, each line a little longer
// than the one before, so the terminal's reads, the stream's batches, its frames and the page's
// slices end inside every kind of character somewhere.
std::string mixed_text(int lines) {
  static const char* kPieces[] = {"plain ", "\xC3\xA9t\xC3\xA9 ", "\xE6\xBC\xA2\xE5\xAD\x97 ", "\xF0\x9F\x98\x80 ",
                                  "\xE2\x94\x80\xE2\x94\x82 ", "\x1b[32mgreen\x1b[0m "};
  std::string out;
  for (int i = 0; i < lines; ++i) {
    out += std::to_string(i) + ' ';
    for (int j = 0; j <= i % 11; ++j) out += kPieces[(i + j) % 6];
    out += '\n';
  }
  return out;
}

std::string sha256_hex(const std::string& bytes) {
  GChecksum* sum = g_checksum_new(G_CHECKSUM_SHA256);
  g_checksum_update(sum, reinterpret_cast<const guchar*>(bytes.data()), static_cast<gssize>(bytes.size()));
  std::string hex = g_checksum_get_string(sum);
  g_checksum_free(sum);
  return hex;
}

// Two panes print multi-byte text under a flood, one of them into a widget that stops parsing
// for a while: the stopped pane's program is held back (the page gets no more than the native
// side lets out unacknowledged and the pane's own write queue holds), the other goes on to its
// end, and once the widget parses again, every byte each program wrote reaches its widget, in
// order: the digest of what each widget was given to parse is the digest of the file.
TEST_F(PaneFlowTest, EveryPanesBytesReachItsWidgetWholeAndAStoppedWidgetHoldsItsProgramBack) {
  constexpr const char* kMixedPanes[] = {"bytes-pane", "held-pane"};
  if (!reload_with_test_views()) GTEST_SKIP() << "the page is not the app's own front end";
  test::TempDir project;
  const std::string text = mixed_text(60000);  // about 6 MiB: more than a stopped pane may have out
  {
    std::ofstream file(project.path() / "mixed.txt", std::ios::binary);
    file.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  ASSERT_TRUE(open_running_shells({kMixedPanes[0], kMixedPanes[1]}, "bytes-project", project.path().string()));
  // Every write into each widget is kept as bytes; the held pane's writes wait, unparsed, until
  // it is let go (its widget then parses them in order).
  script("window.__given = {}; window.__held = []; window.__holding = true; window.__received = {};"
         "const encoder = new TextEncoder();"
         "for (const id of ['bytes-pane', 'held-pane']) {"
         "  const term = window.__TANDREL_TERMINALS__.get(id).term; const write = term.write.bind(term);"
         "  const given = (window.__given[id] = []);"
         "  term.write = (data, done) => {"
         "    given.push(typeof data === 'string' ? encoder.encode(data) : data.slice());"
         "    if (id === 'held-pane' && window.__holding) window.__held.push(() => write(data, done));"
         "    else write(data, done);"
         "  };"
         "}"
         "window.__TANDREL__.listen('terminal-output', p => {"
         "  window.__received[p.paneId] = (window.__received[p.paneId] || 0) + p.bytes.length; });"
         "window.__joined = (id) => { const parts = window.__given[id]; let n = 0; for (const p of parts) n += p.length;"
         "  const all = new Uint8Array(n); let at = 0; for (const p of parts) { all.set(p, at); at += p.length; } return all; };"
         // What lies between the two markers the command prints around the file.
         "window.__between = (all) => { const find = (m, from) => { for (let i = from; i + 2 < all.length; i++)"
         "  if (all[i] === 1 && all[i + 1] === m && all[i + 2] === 2) return i; return -1; };"
         "  const begin = find(66, 0); const end = begin < 0 ? -1 : find(69, begin + 3);"
         "  return end < 0 ? null : all.subarray(begin + 3, end); };"
         "return 'ok';");
  // No output processing, so the widget gets the file's bytes as they are; the markers'
  // control bytes come from printf, not from the echoed command line.
  for (const char* pane : kMixedPanes) {
    script("window.__TANDREL__.invoke('write_to_process', {paneId: '" + std::string(pane) +
           "', input: \"stty -opost; printf '\\\\001B\\\\002'; cat mixed.txt; printf '\\\\001E\\\\002'; stty opost\\r\"});"
           " return 'ok';");
  }
  const auto finished = [&](const char* pane) {
    return "return String(window.__between(window.__joined('" + std::string(pane) + "')) !== null)";
  };
  ASSERT_TRUE(test::page_says(view(), finished(kMixedPanes[0]), "true", std::chrono::minutes(5)))
      << "the pane beside the stopped one did not reach its end";
  // The stopped widget's pane: held back well before the end of its file.
  auto record = app_->context().manager.find(kMixedPanes[1]);
  ASSERT_NE(record, nullptr);
  EXPECT_TRUE(test::pump_until([&] { return record->output_flow()->outstanding() > record->output_flow()->high_watermark(); }))
      << "the stopped widget's pane never reached its high watermark: " << record->output_flow()->outstanding()
      << " outstanding, " << record->output_flow()->high_watermark() << " the mark, the page got "
      << script("return String(window.__received['held-pane'] || 0)") << ", its widget holds "
      << script("return String(window.__held.length)") << " writes";
  const long received = std::stol(script("return String(window.__received['held-pane'] || 0)"));
  EXPECT_LT(received, static_cast<long>(terminal::kMaxHighWatermarkChars + 4 * terminal::kMaxBatchBytes +
                                        512 * 1024))
      << "the page got more of the stopped pane than it lets be out unacknowledged";
  EXPECT_EQ(script(finished(kMixedPanes[1])), "false") << "the stopped pane's program was not held back";

  script("window.__holding = false; for (const go of window.__held.splice(0)) go(); return 'ok';");
  ASSERT_TRUE(test::page_says(view(), finished(kMixedPanes[1]), "true", std::chrono::minutes(5)))
      << "the stopped pane did not go on once its widget parsed again";
  const std::string want = sha256_hex(text);
  for (const char* pane : kMixedPanes) {
    const std::string got = script(
        "const bytes = window.__between(window.__joined('" + std::string(pane) + "'));"
        "const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', bytes));"
        "return JSON.stringify([bytes.length, Array.from(digest, b => b.toString(16).padStart(2, '0')).join('')]);");
    const Json seen = parse_json_text(got).value();
    EXPECT_EQ(seen[0], text.size()) << pane;
    EXPECT_EQ(seen[1], want) << pane << ": what its widget was given differs from what the program wrote";
  }
}

// Panes printing while another screen is shown (the native side gathers their output while the
// page says they are hidden): every line reaches the hidden widget, once and in order, without
// the pane being shown; a program drawing in place leaves the screen it drew; and showing the
// panes again shows those same screens.
TEST_F(PaneFlowTest, HiddenPanesGetAllTheirOutputAndShowExactlyWhatTheProgramDrew) {
  constexpr const char* kHiddenPanes[] = {"hidden-lines", "hidden-draw"};
  constexpr int kHiddenLines = 1500;
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view());
  WebKitUserScript* mark = webkit_user_script_new("window.__TANDREL_TEST__ = true;", WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, mark);
  webkit_user_script_unref(mark);
  webkit_web_view_reload(view());
  if (!test::page_says(view(), "return String(typeof window.__TANDREL_STORE__)", "object", std::chrono::seconds(60))) {
    GTEST_SKIP() << "the page is not the app's own front end";
  }
  test::TempDir project;
  // Numbered lines in small writes spread over a second or so; and a spinner's way of drawing:
  // the alternate screen, two rows rewritten in place many times, then a last line.
  std::ofstream(project.path() / "lines.sh")
      << "i=0; while [ $i -lt " << kHiddenLines << " ]; do i=$((i+1)); echo \"n $i\";"
      << " [ $((i % 50)) = 0 ] && sleep 0.03; done; echo lines-done\n";
  std::ofstream(project.path() / "draw.sh")
      << "printf '\\033[?1049h\\033[2J'; i=0; while [ $i -lt 300 ]; do i=$((i+1));"
      << " printf '\\033[5;3H\\033[1;33mstep %d\\033[0m\\033[K\\033[6;3Hsum %d\\033[K\\033[24;1H' $i $((i*2));"
      << " [ $((i % 20)) = 0 ] && sleep 0.03; done; printf '\\033[8;1Hdraw-done'; read -r _\n";
  const Json snapshot = test::shell_workspace({kHiddenPanes[0], kHiddenPanes[1]}, "hidden-project",
                                              project.path().string(), "/bin/bash");
  script("window.__TANDREL_STORE__.getState().hydratePersistedWorkspace(" + snapshot.dump() + ");"
         "window.__TANDREL_STORE__.getState().setView('workspace'); return 'ok';");
  const auto probe = [](const char* pane) { return std::string("window.__TANDREL_TERMINALS__.get('") + pane + "')"; };
  for (const char* pane : kHiddenPanes) {
    ASSERT_TRUE(test::page_says(view(), "return String(" + probe(pane) + " !== undefined && " +
                                            "window.__TANDREL_STORE__.getState().panes.find(p => p.id === '" + pane +
                                            "')?.status === 'running')",
                                "true", std::chrono::seconds(60)))
        << pane << "'s shell did not start";
  }
  // Another screen, and the widgets out of the layout, before the programs start.
  script("window.__TANDREL_STORE__.getState().setView('tasks'); return 'ok';");
  ASSERT_TRUE(test::page_says(view(), "return String([...document.querySelectorAll('.tn-pane-widget')]"
                                      ".every(e => e.closest('.tn-pane-parking') !== null))",
                              "true"))
      << "the panes' widgets were not hidden";
  script("window.__TANDREL__.invoke('write_to_process', {paneId: 'hidden-lines', input: 'sh lines.sh\\r'});"
         "window.__TANDREL__.invoke('write_to_process', {paneId: 'hidden-draw', input: 'sh draw.sh\\r'});"
         "return 'ok';");
  // Parsed while hidden: both programs' ends reach their widgets with the panes never shown.
  ASSERT_TRUE(test::page_says(view(), "return String(" + probe(kHiddenPanes[0]) +
                                          ".buffer().split('\\n').some(l => l.trim() === 'lines-done'))",
                              "true", std::chrono::seconds(60)))
      << "the hidden pane's output did not all reach its widget";
  ASSERT_TRUE(test::page_says(view(), "return String(" + probe(kHiddenPanes[1]) +
                                          ".screen().split('\\n').some(l => l.trim() === 'draw-done'))",
                              "true", std::chrono::seconds(60)))
      << "the hidden drawing did not reach its end";

  std::istringstream buffer(script("return " + probe(kHiddenPanes[0]) + ".buffer()"));
  std::vector<long> numbers;
  for (std::string line; std::getline(buffer, line);) {
    if (line.starts_with("n ")) numbers.push_back(std::stol(line.substr(2)));
  }
  ASSERT_EQ(numbers.size(), static_cast<std::size_t>(kHiddenLines)) << "lines lost or repeated while hidden";
  for (std::size_t i = 0; i < numbers.size(); ++i) ASSERT_EQ(numbers[i], static_cast<long>(i) + 1) << "at " << i;

  const auto rows = [&] {
    std::istringstream screen(script("return " + probe(kHiddenPanes[1]) + ".screen()"));
    std::vector<std::string> out;
    for (std::string line; std::getline(screen, line);) {
      line.erase(line.find_last_not_of(' ') + 1);
      out.push_back(line);
    }
    return out;
  };
  const std::vector<std::string> drawn = rows();
  ASSERT_GE(drawn.size(), 8u);
  EXPECT_EQ(drawn[4], "  step 300");
  EXPECT_EQ(drawn[5], "  sum 600");
  EXPECT_EQ(drawn[7], "draw-done");
  for (std::size_t i : {0u, 1u, 2u, 3u, 6u}) EXPECT_EQ(drawn[i], "") << "row " << i;
  const std::string lines_screen = script("return " + probe(kHiddenPanes[0]) + ".screen()");

  // Shown again: the same widgets, in the grid, with the same screens.
  script("window.__TANDREL_STORE__.getState().setView('workspace'); return 'ok';");
  ASSERT_TRUE(test::page_says(view(), "return String([...document.querySelectorAll('.tn-pane-widget')]"
                                      ".every(e => e.closest('.tn-pane-parking') === null && e.isConnected))",
                              "true"))
      << "the panes' widgets were not shown again";
  EXPECT_EQ(rows(), drawn) << "the pane shown again shows other than what its program drew";
  EXPECT_EQ(script("return " + probe(kHiddenPanes[0]) + ".screen()"), lines_screen);
}

}  // namespace
}  // namespace tandrel
