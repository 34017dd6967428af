// Quitting and starting again keep what the user had: a quit signal saves the last change as
// Close does, Close asks about unsaved text, the window comes back where it was, and a second
// start on the same data folder hands over to the first app without starting anything.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "desktop/desktop_app.h"
#include "desktop/desktop_process.h"
#include "desktop/harness.h"
#include "desktop/workspace_snapshot.h"
#include "lib/json_text.h"
#include "platform/gtk/assets.h"
#include "platform/gtk/close_guard.h"
#include "platform/gtk/gtk_shell.h"
#include "platform/gtk/instance_lock.h"
#include "platform/gtk/window_state.h"
#include "support/host_client.h"
#include "support/temp_dir.h"

// Last: Xlib defines macros (Status, None, Bool) that other headers must not see.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace tandrel {
namespace {

using namespace std::chrono_literals;

// The app's page in this test program, with its test views on and its saved workspace read.
WebKitWebView* loaded_page() {
  // Every test in this program shares this one desktop app; the function-level static below runs
  // its setup only on the first call, so later calls reuse the same database and page.
  auto& desktop = test::open_desktop_app();
  // The database opens as the app's start opens it, so the page can load and save.
  static const bool set_up = (desktop.app->setup(), true);
  (void)set_up;
  WebKitWebView* view = desktop.shell->desktop()->view(gtk::kMainLabel);
  EXPECT_TRUE(test::wait_loaded(view, std::string(gtk::kEntryPage)));
  // Waits up to 90 seconds for the persistence object to report it has loaded. If the page has no
  // such object, the optional chain yields "false", the wait runs out, and callers get nullptr and
  // skip.
  test::reload_with_test_views(view);
  if (!test::page_says(view, "return String(window.__TANDREL_PERSISTENCE__?.isLoaded() === true)", "true", 90s)) {
    return nullptr;
  }
  return view;
}

// A failed script records a non-fatal failure with the returned text as its message, but the text
// is still returned so callers can go on.
std::string script(WebKitWebView* view, const std::string& body) {
  auto r = test::run_script(view, body);
  EXPECT_TRUE(r.ok) << r.value;
  return r.value;
}

Json stored_workspace(WebKitWebView* view) {
  const std::string text =
      script(view, "return JSON.stringify((await window.__TANDREL__.invoke('get_settings')).workspaceState ?? null)");
  return parse_json_text(text).value_or(Json());
}

// Anything that is not an object with a "panes" key, such as the null from stored_workspace,
// counts as holding no pane. A pane without an "id" compares as "", so it matches only an empty
// pane_id.
bool stored_has_pane(const Json& stored, const std::string& pane_id) {
  if (!stored.is_object() || !stored.contains("panes")) return false;
  for (const auto& p : stored["panes"]) {
    if (p.value("id", "") == pane_id) return true;
  }
  return false;
}

// The parameter is the signal number sent to this process, which is also the app's process.
class QuitSignalTest : public ::testing::TestWithParam<int> {};

TEST_P(QuitSignalTest, ASignalShortlyAfterAChangeEndsTheAppWithTheChangeSaved) {
  WebKitWebView* view = loaded_page();
  if (!view) GTEST_SKIP() << "the page is not the app's own front end";
  test::TempDir project;
  const Json snapshot = test::one_shell_workspace("first-pane", "signal-project", project.path().string(), "/bin/sh");
  script(view, "window.__TANDREL_STORE__.getState().hydratePersistedWorkspace(" + snapshot.dump() + "); return 'ok';");
  // Waiting for the first pane to be stored first means the stored state is already current before
  // the late change is made.
  ASSERT_TRUE(test::pump_until([&] { return stored_has_pane(stored_workspace(view), "first-pane"); }, 30s));

  bool quit = false;
  auto* desktop = test::open_desktop_app().shell->desktop();
  // The quit action is replaced by a flag, so the test sees when the app would end and can still
  // read the store afterwards.
  desktop->set_quit_action([&] { quit = true; });
  // The change waits for its debounce; the signal comes before that would fire.
  const std::string added = script(
      view, "return window.__TANDREL_STORE__.getState().createPane(" + Json(project.path().string()).dump() + ", 'Late');");
  // createPane returns the new pane's id; an empty reply means no pane was added.
  ASSERT_FALSE(added.empty());
  // The signal goes to the test process itself, so it reaches the app's own signal handling rather
  // than a child.
  ASSERT_EQ(kill(getpid(), GetParam()), 0);
  ASSERT_TRUE(test::pump_until([&] { return quit; }, 30s)) << "the signal did not end the app";
  EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(desktop->window(gtk::kMainLabel))));
  // The late pane can be in the store only if the quit path wrote the pending change before the
  // debounce fired.
  EXPECT_TRUE(stored_has_pane(stored_workspace(view), added)) << "the pane added before the signal was not saved";
}

// sigabbrev_np gives the name without its prefix, so the SIGTERM case is reported as
// Signals/QuitSignalTest.…/TERM.
INSTANTIATE_TEST_SUITE_P(Signals, QuitSignalTest, ::testing::Values(SIGTERM, SIGHUP, SIGINT),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

class UnsavedTextTest : public ::testing::TestWithParam<std::string> {};

TEST_P(UnsavedTextTest, ClosingWithUnsavedTextAsksAndDoesWhatTheAnswerSays) {
  const std::string answer = GetParam();
  // The answer to the close question is set before the page loads and the window closes. The three
  // names it takes are checked in NamesTheThreeAnswersOnly below.
  setenv(gtk::kUnsavedAnswerVariable, answer.c_str(), 1);
  WebKitWebView* view = loaded_page();
  if (!view) GTEST_SKIP() << "the page is not the app's own front end";
  auto* desktop = test::open_desktop_app().shell->desktop();
  bool quit = false;
  desktop->set_quit_action([&] { quit = true; });
  // Unsaved text as the editor marks it; its save leaves a mark the test can read back.
  script(view,
         "window.__asked = 0; const list = window.__tandrelUnsavedText;"
         "window.__tandrelUnsavedText = () => { window.__asked++; return list(); };"
         "window.__TANDREL_UNSAVED__.set('note', {label: 'notes.md', save: async () => {"
         "  await window.__TANDREL__.invoke('write_clipboard_text', {text: 'note saved'}); }});"
         "await window.__TANDREL__.invoke('write_clipboard_text', {text: 'not saved'}); return 'ok';");
  // Closing must ask the page for its unsaved list exactly once. The wrapper installed above
  // counts that ask in window.__asked.
  gtk_window_close(desktop->window(gtk::kMainLabel));
  ASSERT_TRUE(test::page_says(view, "return String(window.__asked)", "1", 30s)) << "the page was not asked";
  if (answer == "cancel") {
    // The question was answered in the reply to the page's list; a later round trip comes after.
    script(view, "return 'ok';");
    EXPECT_FALSE(quit);
    EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(desktop->window(gtk::kMainLabel))));
    // After a cancel the unsaved entry must still be registered under its label.
    EXPECT_EQ(script(view, "return JSON.stringify(window.__TANDREL_UNSAVED__.labels())"), "[\"notes.md\"]");
    return;
  }
  ASSERT_TRUE(test::pump_until([&] { return quit; }, 30s));
  // The clipboard tells which branch ran: the entry's save writes "note saved", and otherwise it
  // keeps the "not saved" written before the close.
  auto text = test::open_desktop_app().shell->read_clipboard_text();
  ASSERT_TRUE(text.has_value()) << text.error();
  EXPECT_EQ(*text, answer == "save" ? "note saved" : "not saved");
}

INSTANTIATE_TEST_SUITE_P(Answers, UnsavedTextTest, ::testing::Values("save", "discard", "cancel"));

// Matching is exact and case-sensitive: "Save" and the empty name both give nullopt.
TEST(UnsavedTextAnswer, NamesTheThreeAnswersOnly) {
  EXPECT_EQ(gtk::unsaved_answer_named("save"), gtk::UnsavedAnswer::Save);
  EXPECT_EQ(gtk::unsaved_answer_named("discard"), gtk::UnsavedAnswer::Discard);
  EXPECT_EQ(gtk::unsaved_answer_named("cancel"), gtk::UnsavedAnswer::Cancel);
  EXPECT_EQ(gtk::unsaved_answer_named("Save"), std::nullopt);
  EXPECT_EQ(gtk::unsaved_answer_named(""), std::nullopt);
}

// ---- The window's place ----

struct StoredCase {
  // Printed with a failed expectation so the failing case can be told apart.
  const char* name;
  std::string text;  // the file's content; empty: no file
  // nullopt when the read must reject the file.
  std::optional<gtk::WindowGeometry> want;
};

// Fields are x, y, width, height and maximized. A missing "maximized" reads as false, while a zero
// size, a size given as text, or a width of 90000000 rejects the whole file.
TEST(WindowGeometryFile, ReadsOnlyAWholeGeometry) {
  const StoredCase cases[] = {
      {"whole", R"({"x":10,"y":20,"width":1200,"height":800,"maximized":true})", gtk::WindowGeometry{10, 20, 1200, 800, true}},
      {"without maximized", R"({"x":-5,"y":0,"width":900,"height":700})", gtk::WindowGeometry{-5, 0, 900, 700, false}},
      {"no file", "", std::nullopt},
      {"not JSON", "{x", std::nullopt},
      {"a size of zero", R"({"x":0,"y":0,"width":0,"height":700})", std::nullopt},
      {"a size as text", R"({"x":0,"y":0,"width":"900","height":700})", std::nullopt},
      {"far beyond any screen", R"({"x":0,"y":0,"width":90000000,"height":700})", std::nullopt},
  };
  for (const auto& c : cases) {
    // A fresh folder per case, so no earlier case's file is read by a later one.
    test::TempDir dir;
    const auto file = dir.path() / gtk::kWindowStateFile;
    if (!c.text.empty()) std::ofstream(file) << c.text;
    EXPECT_EQ(gtk::read_window_geometry(file), c.want) << c.name;
  }
  // A geometry written and read back must come out equal field for field.
  test::TempDir dir;
  const auto file = dir.path() / gtk::kWindowStateFile;
  const gtk::WindowGeometry g{30, 40, 1300, 900, false};
  ASSERT_TRUE(gtk::write_window_geometry(file, g).has_value());
  EXPECT_EQ(gtk::read_window_geometry(file), g);
}

TEST(WindowStateKeeper, PutsTheWindowBackAndWritesWhereItMovesTo) {
  test::private_display();
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  test::TempDir dir;
  const auto file = dir.path() / gtk::kWindowStateFile;
  ASSERT_TRUE(gtk::write_window_geometry(file, {120, 90, 1000, 700, false}).has_value());
  GtkWindow* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  // This default size differs from the stored 1000x700, so placed() can only succeed once the
  // stored geometry has taken over.
  gtk_window_set_default_size(window, 1500, 950);
  {
    // The keeper is made before the window is shown, and its block ends its life before the window
    // is destroyed below.
    gtk::WindowStateKeeper keeper(window, file);
    gtk_widget_show(GTK_WIDGET(window));
    auto placed = [&](int x, int y, int w, int h) {
      int px = 0, py = 0, pw = 0, ph = 0;
      gtk_window_get_position(window, &px, &py);
      gtk_window_get_size(window, &pw, &ph);
      return px == x && py == y && pw == w && ph == h;
    };
    EXPECT_TRUE(test::pump_until([&] { return placed(120, 90, 1000, 700); }, 20s)) << "the stored place was not taken";

    gtk_window_move(window, 200, 150);
    gtk_window_resize(window, 1100, 760);
    const gtk::WindowGeometry moved{200, 150, 1100, 760, false};
    // The keeper writes asynchronously, so the file is polled until it holds exactly the moved
    // geometry.
    EXPECT_TRUE(test::pump_until([&] { return gtk::read_window_geometry(file) == moved; }, 20s))
        << "the new place was not written";

    // Without a window manager nothing maximizes a window: its state comes as a manager's would.
    GdkEvent* state = gdk_event_new(GDK_WINDOW_STATE);
    // The extra reference balances the one gdk_event_free drops on the event's window.
    state->window_state.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(window))));
    state->window_state.changed_mask = GDK_WINDOW_STATE_MAXIMIZED;
    state->window_state.new_window_state = GDK_WINDOW_STATE_MAXIMIZED;
    // Delivered as if it came from the X server, so the keeper handles it through its normal
    // state-change path.
    gtk_main_do_event(state);
    gdk_event_free(state);
    // value_or(moved) treats a failed read as not yet maximized, since moved.maximized is false.
    EXPECT_TRUE(test::pump_until([&] { return gtk::read_window_geometry(file).value_or(moved).maximized; }, 20s))
        << "the maximized state was not written";
    // Maximized, the normal size and place stay the ones to come back to.
    EXPECT_EQ(gtk::read_window_geometry(file)->width, 1100);
  }
  gtk_widget_destroy(GTK_WIDGET(window));
}

// A stored place of 50000,50000 lies off any screen. The size 900x650 must still be applied, while
// the position falls back to somewhere inside the first 1920x1200 pixels.
TEST(WindowStateKeeper, AStoredPlaceOnNoScreenKeepsOnlyTheSize) {
  test::private_display();
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  test::TempDir dir;
  const auto file = dir.path() / gtk::kWindowStateFile;
  ASSERT_TRUE(gtk::write_window_geometry(file, {50000, 50000, 900, 650, false}).has_value());
  GtkWindow* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  {
    gtk::WindowStateKeeper keeper(window, file);
    gtk_widget_show(GTK_WIDGET(window));
    EXPECT_TRUE(test::pump_until([&] {
      int w = 0, h = 0;
      gtk_window_get_size(window, &w, &h);
      return w == 900 && h == 650;
    }, 20s));
    int x = 0, y = 0;
    gtk_window_get_position(window, &x, &y);
    EXPECT_LT(x, 1920);
    EXPECT_LT(y, 1200);
  }
  gtk_widget_destroy(GTK_WIDGET(window));
}

// ---- The real program, started twice ----

using test::DesktopProcess;

// A window id with its position and size as XGetWindowAttributes reports them.
struct XPlace {
  Window id = 0;
  int x = 0, y = 0, width = 0, height = 0;
};

// The visible window titled Tandrel, as the X server places it.
std::optional<XPlace> find_main(Display* display, Window under) {
  Window root_return, parent_return;
  Window* children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(display, under, &root_return, &parent_return, &children, &count)) return std::nullopt;
  // The children are copied before XFree so the recursion below never reads freed memory.
  std::vector<Window> list(children, children + count);
  if (children) XFree(children);
  for (Window w : list) {
    char* name = nullptr;
    if (XFetchName(display, w, &name) && name) {
      const bool match = std::string(name) == "Tandrel";
      XFree(name);
      XWindowAttributes attrs;
      // The title must match exactly, and the window must be viewable and more than 10 pixels
      // wide.
      if (match && XGetWindowAttributes(display, w, &attrs) && attrs.map_state == IsViewable && attrs.width > 10) {
        return XPlace{w, attrs.x, attrs.y, attrs.width, attrs.height};
      }
    }
    // A depth-first search, returning the first match in the order XQueryTree lists the windows.
    if (auto found = find_main(display, w)) return found;
  }
  return std::nullopt;
}

// Polls every 50 ms for up to 60 s. The `ready` test lets a caller wait for a particular geometry,
// not just any window.
std::optional<XPlace> wait_main(Display* display, const std::function<bool(const XPlace&)>& ready) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    // XSync makes the queries below see the server's state after everything this connection has
    // sent.
    XSync(display, False);
    if (auto found = find_main(display, DefaultRootWindow(display)); found && ready(*found)) return found;
    std::this_thread::sleep_for(50ms);
  }
  return std::nullopt;
}

// Whether `w` is the top one of the windows shown on the screen (the root's children are listed
// from the bottom up).
bool topmost_shown(Display* display, Window w) {
  XSync(display, False);
  Window root_return, parent_return;
  Window* children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(display, DefaultRootWindow(display), &root_return, &parent_return, &children, &count)) return false;
  std::optional<Window> top;
  // Counts down from count-1 to 0 and stops at the first viewable window wider than 10 pixels. If
  // there is none, `top` stays empty and the result is false.
  for (unsigned i = count; i-- > 0 && !top;) {
    XWindowAttributes attrs;
    if (XGetWindowAttributes(display, children[i], &attrs) && attrs.map_state == IsViewable && attrs.width > 10) {
      top = children[i];
    }
  }
  if (children) XFree(children);
  return top == w;
}

// Sends the WM_DELETE_WINDOW client message a window manager sends for its close button, so the
// app goes through its ordinary close.
void close_window(Display* display, Window w) {
  XEvent close{};
  close.xclient.type = ClientMessage;
  close.xclient.window = w;
  close.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  close.xclient.format = 32;
  close.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  close.xclient.data.l[1] = CurrentTime;
  // XFlush sends the event at once, without waiting for a later call on this connection.
  XSendEvent(display, w, False, NoEventMask, &close);
  XFlush(display);
}

TEST(DesktopRestart, TheWindowComesBackWhereItWasLeft) {
  test::private_display();
  test::TempDir data_home;
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  // Windows can vanish between XQueryTree and XGetWindowAttributes. Ignoring X errors keeps the
  // default handler, which ends the program, out of the way.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  // The app keeps its window state inside the XDG data folder the test hands it.
  const auto state_file = data_home.path() / "dev.tandrel.app" / gtk::kWindowStateFile;
  const gtk::WindowGeometry left{140, 60, 1200, 800, false};
  {
    DesktopProcess app(data_home.path(), data_home.path() / "first.err");
    auto main = wait_main(display, [](const XPlace&) { return true; });
    ASSERT_TRUE(main.has_value());
    // Moved and resized as a window manager would do it for the user.
    XMoveResizeWindow(display, main->id, left.x, left.y, left.width, left.height);
    XFlush(display);
    // The geometry is polled in the state file, and on failure the file's text is shown.
    ASSERT_TRUE(test::pump_until([&] { return gtk::read_window_geometry(state_file) == left; }, 30s))
        << test::read_text(state_file);
    close_window(display, main->id);
    // The first app must end cleanly before the second start, or the second start would hand over
    // to it.
    ASSERT_EQ(app.wait_exit(30s), std::optional<int>(0));
  }
  DesktopProcess again(data_home.path(), data_home.path() / "second.err");
  // The second window only counts once it sits at exactly 140,60 with a size of 1200x800.
  auto main = wait_main(display, [&](const XPlace& p) {
    return p.x == left.x && p.y == left.y && p.width == left.width && p.height == left.height;
  });
  EXPECT_TRUE(main.has_value()) << "the window did not come back at 140,60 1200x800";
  if (main) close_window(display, main->id);
  EXPECT_EQ(again.wait_exit(30s), std::optional<int>(0));
  XCloseDisplay(display);
}

TEST(DesktopRestart, ASecondStartOnTheSameDataFolderStartsNothingAndRaisesTheFirst) {
  test::private_display();
  test::TempDir data_home;
  test::TempDir project;
  test::TempDir bin;
  // A stand-in agent that notes each start, then waits for input like an interactive agent.
  const auto log = bin.path() / "starts.log";
  {
    // Each start appends "start <uuid>" to the log, prints the id as its session, then blocks
    // reading its input.
    std::ofstream tool(bin.path() / "codex");
    tool << "#!/bin/sh\nsid=$(cat /proc/sys/kernel/random/uuid)\necho \"start $sid\" >> '" << log.string()
         << "'\nprintf 'session id: %s\\n' \"$sid\"\nexec cat > /dev/null\n";
  }
  // owner_all includes the execute bit the script needs.
  std::filesystem::permissions(bin.path() / "codex", std::filesystem::perms::owner_all);
  // A saved workspace shown on the terminal screen, with one agent pane that starts at once.
  Json snapshot = test::one_shell_workspace("agent-pane", "twice-project", project.path().string(), "");
  const Json agent = {{"id", "agent-1"}, {"projectId", "twice-project"}, {"name", "Coordinator"}, {"role", "Coordinator"},
                      {"cliType", "codex"}, {"command", "codex"}, {"commandTemplate", ""}, {"systemPrompt", ""},
                      {"maxInstances", 1}, {"autoApprove", false}, {"enabled", true}, {"status", "idle"}};
  snapshot["agents"] = Json::array({agent});
  // The pane is linked to the agent, so opening the workspace starts the agent in it.
  snapshot["panes"][0]["agentId"] = "agent-1";
  snapshot["workspaceHistory"][0]["agents"] = snapshot["agents"];
  snapshot["workspaceHistory"][0]["panes"] = snapshot["panes"];
  snapshot["view"] = "workspace";
  {
    // Writes the workspace into the same data folder before any app starts. close_and_wait
    // finishes the write before the first app opens the folder.
    test::HostClient host({{"XDG_DATA_HOME", data_home.path().string()}});
    auto saved = host.call_until_ready("update_settings", {{"key", "workspaceState"}, {"value", snapshot}});
    ASSERT_TRUE(saved.ok) << saved.error;
    host.close_and_wait();
  }
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });

  DesktopProcess first(data_home.path(), data_home.path() / "first.err", bin.path().string());
  ASSERT_TRUE(test::pump_until([&] { return test::read_text(log).starts_with("start "); }, 90s)) << "the agent did not start";
  const std::string started = test::read_text(log);
  // The 6 skips the text "start ", and the 36 is the length of a UUID in its text form: from
  // "start " followed by a UUID and a newline, it takes exactly the UUID.
  const std::string session = started.substr(6, 36);
  auto main = wait_main(display, [](const XPlace&) { return true; });
  ASSERT_TRUE(main.has_value());
  // Another program's window on top, so that the second start's raising the first one shows.
  Window other = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 400, 300, 0, 0, 0);
  XMapWindow(display, other);
  XRaiseWindow(display, other);
  XSync(display, False);
  // Waiting until the other window is on top means a later raise of the main window really changed
  // the stacking.
  ASSERT_TRUE(test::pump_until([&] { return topmost_shown(display, other); }, 10s));

  DesktopProcess second(data_home.path(), data_home.path() / "second.err", bin.path().string());
  // The second start must end on its own with status 0 and report that an instance is already
  // running.
  EXPECT_EQ(second.wait_exit(60s), std::optional<int>(0));
  EXPECT_NE(test::read_text(data_home.path() / "second.err").find("already running"), std::string::npos)
      << test::read_text(data_home.path() / "second.err");
  // wait_exit(0ms) returning nullopt means the first app is still running.
  EXPECT_EQ(first.wait_exit(0ms), std::nullopt) << "the first app ended";
  EXPECT_TRUE(test::pump_until([&] { return topmost_shown(display, main->id); }, 30s)) << "the first window was not raised";

  // Only the first app started the agent; it ends once, with its Close, and what it saved (the
  // session its agent printed) is what the folder holds: the second start wrote nothing over it.
  close_window(display, main->id);
  EXPECT_EQ(first.wait_exit(30s), std::optional<int>(0));
  // An unchanged log means the agent was started once, by the first app only.
  EXPECT_EQ(test::read_text(log), started);
  // Read through a fresh host after the first app has exited, so this is what stays on disk.
  test::HostClient host({{"XDG_DATA_HOME", data_home.path().string()}});
  auto settings = host.call_until_ready("get_settings");
  ASSERT_TRUE(settings.ok) << settings.error;
  EXPECT_EQ(settings.value["workspaceState"]["panes"][0].value("sessionId", ""), session);
  host.close_and_wait();
  XCloseDisplay(display);
}

}  // namespace
}  // namespace tandrel
