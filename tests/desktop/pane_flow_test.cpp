// A flood through the app's own page into a pane's terminal widget, on a private X display: the
// page acknowledges what its widget takes, so the program goes on to its end, every line arrives
// in order, and what waits in the page for the widget stays within what the native side lets
// out unacknowledged.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>

#include "desktop/harness.h"
#include "desktop/workspace_snapshot.h"
#include "lib/app.h"
#include "lib/json_text.h"
#include "platform/gtk/assets.h"
#include "platform/gtk/gtk_shell.h"
#include "support/temp_dir.h"
#include "terminal/output_flow.h"
#include "terminal/streaming.h"

namespace tandrel {
namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kPane = "flood-pane";
// Far more than the native side lets out unacknowledged, and more than the widget parses in the
// time the program takes to print it, so the page's queue would grow past that bound if the page
// acknowledged before its widget took the output.
constexpr int kLines = 400000;

class PaneFlowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    test::private_display();
    data_home_ = new test::TempDir();
    setenv("XDG_DATA_HOME", data_home_->path().c_str(), 1);
    setenv("XDG_CACHE_HOME", (data_home_->path() / "cache").c_str(), 1);
    shell_ = new GtkShell(0, nullptr);
    app_ = new App(*shell_);
    shell_->build_context();
    shell_->open_windows(*app_);
    ASSERT_TRUE(test::wait_loaded(view(), std::string(gtk::kEntryPage)));
  }

  static WebKitWebView* view() { return shell_->desktop()->view(gtk::kMainLabel); }

  static std::string script(const std::string& body) {
    auto r = test::run_script(view(), body);
    EXPECT_TRUE(r.ok) << r.value;
    return r.value;
  }


  static inline test::TempDir* data_home_ = nullptr;
  static inline GtkShell* shell_ = nullptr;
  static inline App* app_ = nullptr;
};

TEST_F(PaneFlowTest, AFloodReachesTheWidgetWholeAndInOrderWithThePagesQueueBounded) {
  // The page's test views, then a workspace of one plain shell pane, as a restored one brings.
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
  const std::string folder = project.path().string();
  const Json snapshot = test::one_shell_workspace(kPane, "flood-project", folder, "/bin/bash");
  script("window.__TANDREL_STORE__.getState().hydratePersistedWorkspace(" + snapshot.dump() + ");"
         "window.__TANDREL_STORE__.getState().setView('workspace'); return 'ok';");
  ASSERT_TRUE(test::page_says(view(), std::string("return String(window.__TANDREL_TERMINALS__?.has('") + kPane + "') && " +
                            "window.__TANDREL_STORE__.getState().panes[0]?.status === 'running')",
                        "true", std::chrono::seconds(60)))
      << "the pane's shell did not start";

  // The page watches its own queue meanwhile, at every turn of its event loop it gets.
  const std::string probe = std::string("window.__TANDREL_TERMINALS__.get('") + kPane + "')";
  script("window.__mostWaiting = 0; const probe = " + probe + ";"
         "const look = () => { window.__mostWaiting = Math.max(window.__mostWaiting, probe.pending());"
         " if (!window.__floodDone) setTimeout(look, 1); }; look(); return 'ok';");
  script("window.__TANDREL__.invoke('write_to_process', {paneId: '" + std::string(kPane) +
         "', input: 'seq 1 " + std::to_string(kLines) + "; echo flood-$((6*7))-done\\r'}); return 'ok';");
  ASSERT_TRUE(test::page_says(view(), "const lines = " + probe + ".screen().split('\\n');"
                        "return String(lines.some(l => l.trim() === 'flood-42-done'))",
                        "true", std::chrono::minutes(10)))
      << "the flood did not reach its end on screen";
  script("window.__floodDone = true; return 'ok';");

  // The newest lines of the scrollback: consecutive and ending with the last.
  std::istringstream buffer(script("return " + probe + ".buffer()"));
  std::vector<long> numbers;
  for (std::string line; std::getline(buffer, line);) {
    line.erase(line.find_last_not_of(' ') + 1);
    if (!line.empty() && std::all_of(line.begin(), line.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      numbers.push_back(std::stol(line));
    }
  }
  ASSERT_GE(numbers.size(), 1000u);
  EXPECT_EQ(numbers.back(), kLines);
  for (std::size_t i = 1; i < numbers.size(); ++i) ASSERT_EQ(numbers[i], numbers[i - 1] + 1) << "at " << i;

  const long most_waiting = std::stol(script("return String(window.__mostWaiting)"));
  EXPECT_GT(most_waiting, 0) << "the flood never queued in the page: it proves nothing about the bound";
  EXPECT_LE(most_waiting, static_cast<long>(terminal::kHighWatermarkChars + terminal::kMaxBatchBytes))
      << "the page held more than the native side lets out unacknowledged";
}

}  // namespace
}  // namespace tandrel
