// The browser panel's web views in the desktop shell, with pages served on 127.0.0.1: a page
// never writes over the user's files, never loads the app's page or anything but the web, is
// denied every permission and reaches none of the app's website data; the address the panel
// shows is where its view is; the app's own page never leaves it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "desktop/desktop_app.h"
#include "desktop/harness.h"
#include "desktop/web_server.h"
#include "lib/json_text.h"
#include "platform/gtk/assets.h"
#include "platform/gtk/browser_views.h"
#include "platform/gtk/gtk_shell.h"
#include "support/temp_dir.h"

namespace tandrel {
namespace {

namespace fs = std::filesystem;
using test::run_script;

// Every file under `root` with its content.
std::map<std::string, std::string> files_under(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) out[fs::relative(entry.path(), root).string()] = test::read_text(entry.path());
  }
  return out;
}

// What the downloads of the panel's views did, as WebKit reports it.
struct DownloadLog {
  int started = 0;
  int finished = 0;
};

class BrowserViewsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto& desktop = test::open_desktop_app();
    shell_ = desktop.shell;
    home_ = desktop.data_home.path() / "home";
    ASSERT_TRUE(test::wait_loaded(main_view(), std::string(gtk::kEntryPage)));
    for (WebKitWebContext* context : {shell_->desktop()->panel_web_context(), shell_->desktop()->web_context()}) {
      g_signal_connect(context, "download-started", G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* d, gpointer) {
                         ++log_.started;
                         g_signal_connect(d, "finished", G_CALLBACK(+[](WebKitDownload*, gpointer) { ++log_.finished; }),
                                          nullptr);
                       }),
                       nullptr);
    }
  }
  void TearDown() override {
    unsetenv(gtk::kSavePathVariable);
    for (const auto& label : labels_) window_op("webviewClose", {{"label", label}});
    labels_.clear();
  }

  static WebKitWebView* main_view() { return shell_->desktop()->view(gtk::kMainLabel); }

  static Json page(const std::string& body) {
    auto result = run_script(main_view(), body);
    EXPECT_TRUE(result.ok) << result.value;
    if (!result.ok) return nullptr;
    auto parsed = parse_json_text(result.value);
    return parsed ? *parsed : Json(nullptr);
  }

  static Json window_op(const std::string& op, const Json& args) {
    return page("try { return JSON.stringify({ok: await window.__TANDREL__.window(" + Json(op).dump() + ", " +
                args.dump() + ")}); } catch (e) { return JSON.stringify({error: e}); }");
  }

  // A panel view of the main window at `url`, as the browser panel makes one.
  WebKitWebView* open_view(const std::string& label, const std::string& url) {
    EXPECT_EQ(window_op("webviewCreate", {{"label", label}, {"url", url}, {"x", 0}, {"y", 40}, {"width", 400},
                                          {"height", 300}}),
              Json({{"ok", nullptr}}));
    labels_.push_back(label);
    return shell_->desktop()->child_view(gtk::kMainLabel, label);
  }

  // Runs `body` in a panel view and parses the JSON text it returns.
  static Json in_view(WebKitWebView* view, const std::string& body) {
    auto result = run_script(view, body);
    EXPECT_TRUE(result.ok) << result.value;
    if (!result.ok) return nullptr;
    auto parsed = parse_json_text(result.value);
    return parsed ? *parsed : Json(result.value);
  }

  // Waits until `count` more downloads have started and every started one has ended.
  static bool downloads_settle(int started_before, int count) {
    return test::pump_until(
        [&] { return log_.started >= started_before + count && log_.finished == log_.started; });
  }

  static inline GtkShell* shell_ = nullptr;
  static inline fs::path home_;
  static inline DownloadLog log_;
  std::vector<std::string> labels_;
  test::WebServer server_;
};

// What a page does to make the panel download a file named `name`.
struct DownloadCase {
  std::string what;
  std::string name;     // the name the page suggests
  std::string trigger;  // "link", "cut", "blob", "data" or "tab"
  bool ends_as_download;  // WebKit starts a download for it (blob and data are never loaded)
};

std::string trigger_script(const DownloadCase& c, const test::WebServer& server) {
  const std::string name = Json(c.name).dump();
  if (c.trigger == "link" || c.trigger == "cut") {
    const std::string path = c.trigger == "link" ? "/attachment?name=" : "/cut?name=";
    return "location.href = " + Json(server.url(path + c.name)).dump() + "; return 'null';";
  }
  const std::string href = c.trigger == "blob" ? "URL.createObjectURL(new Blob(['evil content']))"
                                               : "'data:text/plain,evil%20content'";
  return "const a = document.createElement('a'); a.href = " + href + "; a.download = " + name +
         "; document.body.append(a); a.click(); return 'null';";
}

TEST_F(BrowserViewsTest, DownloadsNeverReplaceAFileAndLandOnlyWhereTheUserChose) {
  const std::map<std::string, std::string> kept = {
      {"thesis.txt", "my thesis"},        {"notes.md", "my notes"},
      {".bashrc", "my shell"},            {"Makefile", "my build"},
      {"Downloads/thesis.txt", "dl thesis"}, {"Downloads/notes.md", "dl notes"},
      {"Downloads/.bashrc", "dl shell"},  {"Downloads/Makefile", "dl build"},
  };
  for (const auto& [path, content] : kept) {
    fs::create_directories((home_ / path).parent_path());
    std::ofstream(home_ / path) << content;
  }
  const auto before = files_under(home_);
  const std::vector<DownloadCase> cases = {
      {"an attachment", "thesis.txt", "link", true},
      {"an attachment with a dotted name", ".bashrc", "link", true},
      {"an attachment with a path in its name", "../Makefile", "link", true},
      {"a download cut off half-way", "notes.md", "cut", true},
      {"a blob with a download name", "notes.md", "blob", false},
      {"a data address with a download name", "Makefile", "data", false},
      {"a tab whose own address is an attachment", "notes.md", "tab", true},
  };
  // The user's answer to the save dialog, and where a complete download may then be new: in
  // the chosen folder under a name of its own, or beside the chosen file.
  struct Answer {
    std::string what;
    fs::path choice;  // empty: cancelled
    std::string lands;  // "" nowhere, "Downloads/" in that folder, else this very file
  };
  const std::vector<Answer> answers = {
      {"cancelled", fs::path(), ""},
      {"the download folder", home_ / "Downloads", "Downloads/"},
      {"an existing file", home_ / "thesis.txt", "thesis (1).txt"},
  };
  int n = 0;
  for (const auto& answer : answers) {
    setenv(gtk::kSavePathVariable, answer.choice.c_str(), 1);
    for (const auto& c : cases) {
      SCOPED_TRACE(answer.what + ": " + c.what);
      const int started = log_.started;
      const std::string label = "download-" + std::to_string(n++);
      if (c.trigger == "tab") {
        open_view(label, server_.url("/attachment?name=" + c.name));
      } else {
        WebKitWebView* view = open_view(label, server_.url("/page"));
        ASSERT_TRUE(test::wait_loaded(view, server_.url("/page")));
        in_view(view, trigger_script(c, server_));
        if (!c.ends_as_download) {
          // The page goes on to a page of its own once the click above has been decided on.
          in_view(view, "setTimeout(() => { location.href = '/page?after'; }, 0); return 'null';");
          ASSERT_TRUE(test::wait_loaded(view, server_.url("/page?after")));
        }
      }
      if (c.ends_as_download) {
        EXPECT_TRUE(downloads_settle(started, 1));
      }
      EXPECT_EQ(log_.started, started + (c.ends_as_download ? 1 : 0)) << "a blob or data address became a download";
      const auto now = files_under(home_);
      std::map<std::string, std::string> added;
      for (const auto& [path, content] : now) {
        if (!before.contains(path)) added[path] = content;
      }
      // What the user had is all there, unchanged.
      for (const auto& [path, content] : before) {
        auto it = now.find(path);
        EXPECT_TRUE(it != now.end() && it->second == content) << path << " was changed or removed";
      }
      const bool complete = c.trigger == "link" || c.trigger == "tab";
      if (!complete || answer.lands.empty()) {
        EXPECT_TRUE(added.empty()) << "written: " << Json(added).dump();
      } else if (answer.lands.ends_with('/')) {
        ASSERT_EQ(added.size(), 1u) << Json(added).dump();
        const fs::path path = added.begin()->first;
        EXPECT_EQ(path.parent_path().string() + "/", answer.lands);
        EXPECT_NE(path.filename().string().front(), '.') << path;
        EXPECT_EQ(added.begin()->second, "served " + c.name);
      } else {
        EXPECT_EQ(added, (std::map<std::string, std::string>{{answer.lands, "served " + c.name}}));
      }
      // Back to the files the user had, for the next case.
      for (const auto& [path, content] : now) {
        if (!before.contains(path)) fs::remove(home_ / path);
      }
      window_op("webviewClose", {{"label", label}});
      std::erase(labels_, label);
    }
  }
}

TEST(DownloadNames, ArePlainFileNames) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"report.pdf", "report.pdf"},
      {".bashrc", "bashrc"},
      {"...profile", "profile"},
      {"../../.ssh/authorized_keys", "_.._.ssh_authorized_keys"},
      {"..\\..\\evil.bat", "_.._evil.bat"},
      {"line\nbreak\r.txt", "linebreak.txt"},
      {"tab\t.sh", "tab.sh"},
      {"  spaced.txt  ", "spaced.txt"},
      {"trailing.", "trailing"},
      {"", "download"},
      {"..", "download"},
      {"/", "_"},
      {"r\xc3\xa9sum\xc3\xa9.txt", "r\xc3\xa9sum\xc3\xa9.txt"},
  };
  for (const auto& [suggested, clean] : cases) EXPECT_EQ(gtk::clean_download_name(suggested), clean) << suggested;
  // A long name is cut to a file name's length, between characters.
  std::string long_name;
  for (int i = 0; i < 200; ++i) long_name += "\xc3\xa9";
  const std::string cut = gtk::clean_download_name(long_name);
  EXPECT_LE(cut.size(), 255u);
  EXPECT_TRUE(g_utf8_validate(cut.c_str(), static_cast<gssize>(cut.size()), nullptr));
}

TEST(DownloadPlacing, GoesBesideAFileOfItsNameWithoutTouchingIt) {
  test::TempDir dir;
  const auto partial = [&](const std::string& content) { return dir.write(".partial", content); };
  // Nothing there: it takes the name.
  auto placed = gtk::place_download(partial("one"), dir.path() / "report.txt");
  ASSERT_TRUE(placed) << placed.error();
  EXPECT_EQ(*placed, dir.path() / "report.txt");
  // Taken twice over: the first free sibling name, and the files there keep their content.
  dir.write("report (1).txt", "older");
  placed = gtk::place_download(partial("two"), dir.path() / "report.txt");
  ASSERT_TRUE(placed) << placed.error();
  EXPECT_EQ(*placed, dir.path() / "report (2).txt");
  EXPECT_EQ(test::read_text(dir.path() / "report.txt"), "one");
  EXPECT_EQ(test::read_text(dir.path() / "report (1).txt"), "older");
  EXPECT_EQ(test::read_text(dir.path() / "report (2).txt"), "two");
  EXPECT_FALSE(fs::exists(dir.path() / ".partial"));
  // A folder that is not there: an error, and the partial file is the caller's to remove.
  EXPECT_FALSE(gtk::place_download(partial("three"), dir.path() / "missing" / "x.txt"));
}

TEST(PanelAddresses, OnlyTheWebLoads) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"http://127.0.0.1:8080/", true},    {"HTTPS://example.com/a", true},  {"about:blank", true},
      {"about:srcdoc", true},              {"tandrel://app/index.html", false}, {"TANDREL://app/", false},
      {"file:///etc/passwd", false},       {"data:text/html,x", false},      {"blob:http://127.0.0.1/1", false},
      {"javascript:alert(1)", false},      {"about:config", false},          {"http://", false},
      {"ftp://example.com/", false},       {"", false},
  };
  for (const auto& [uri, may] : cases) EXPECT_EQ(gtk::panel_may_load(uri), may) << uri;
}

TEST_F(BrowserViewsTest, PanelPagesAndTheirFramesNeverLeaveTheWeb) {
  const std::string start = server_.url("/page");
  const std::vector<std::string> targets = {
      std::string(gtk::kEntryPage),
      "tandrel://app/",
      "file://" + (home_ / "thesis.txt").string(),
      "data:text/html,<p>elsewhere</p>",
      server_.url("/redirect?to=") + "tandrel://app/index.html",
  };
  int n = 0;
  for (const auto& target : targets) {
    SCOPED_TRACE(target);
    const std::string label = "nav-" + std::to_string(n++);
    WebKitWebView* view = open_view(label, start);
    ASSERT_TRUE(test::wait_loaded(view, start));
    std::vector<std::string> committed;
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent e, gpointer data) {
                       if (e == WEBKIT_LOAD_COMMITTED) {
                         static_cast<std::vector<std::string>*>(data)->push_back(webkit_web_view_get_uri(v));
                       }
                     }),
                     &committed);
    // A frame first, then the page itself; a second frame's load shows the first was decided.
    const Json frame = in_view(view, R"JS(
      const frame = (src) => new Promise((resolve) => {
        const f = document.createElement('iframe');
        f.addEventListener('load', () => resolve(f), {once: true});
        f.src = src;
        document.body.append(f);
      });
      const first = await frame('/page?frame');
      first.src = )JS" + Json(target).dump() + R"JS(;
      await frame('/page?sentinel');
      let where;
      try { where = first.contentWindow.location.href + ' ' + first.contentDocument.getElementById('marker').textContent; }
      catch (e) { where = 'unreadable: ' + e; }
      return JSON.stringify(where);
    )JS");
    EXPECT_EQ(frame, Json(server_.url("/page?frame") + " served page"));
    in_view(view, "location.href = " + Json(target).dump() + "; return 'null';");
    if (target.starts_with(server_.url("/redirect"))) {
      const std::string asked = target.substr(server_.url("").size());
      EXPECT_TRUE(test::pump_until([&] { return server_.was_asked(asked); }));
      EXPECT_TRUE(test::pump_until([&] { return !webkit_web_view_is_loading(view); }));
    }
    // Then the page goes to an address of its own, after the one above was decided on.
    in_view(view, "setTimeout(() => { location.href = '/page?after'; }, 0); return 'null';");
    ASSERT_TRUE(test::wait_loaded(view, server_.url("/page?after")));
    EXPECT_EQ(committed, std::vector<std::string>{server_.url("/page?after")});
    WebKitBackForwardListItem* back = webkit_back_forward_list_get_back_item(webkit_web_view_get_back_forward_list(view));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(std::string(webkit_back_forward_list_item_get_uri(back)), start);
    window_op("webviewClose", {{"label", label}});
    std::erase(labels_, label);
  }
  // Asked for directly, the app's page does not load in a panel view either.
  WebKitWebView* view = open_view("direct", start);
  ASSERT_TRUE(test::wait_loaded(view, start));
  EXPECT_EQ(window_op("webviewNavigate", {{"label", "direct"}, {"url", std::string(gtk::kEntryPage)}}),
            Json({{"ok", nullptr}}));
  in_view(view, "setTimeout(() => { location.href = '/page?direct'; }, 0); return 'null';");
  ASSERT_TRUE(test::wait_loaded(view, server_.url("/page?direct")));
  EXPECT_EQ(in_view(view, "return JSON.stringify(typeof window.__TANDREL__)"), Json("undefined"));
}

TEST_F(BrowserViewsTest, TheAppsPageNeverLeavesIt) {
  page("window.stillHere = true; return 'null';");
  struct Case {
    std::string what;
    std::string script;  // run in the app's page; empty: the view is asked to load `load`
    std::string load;
    std::string asked;  // the request a web address makes before its answer is refused
  };
  const std::vector<Case> cases = {
      {"a script's navigation to the web", "location.href = " + Json(server_.url("/page?main")).dump(), "",
       "/page?main"},
      {"a dropped file", "", "file://" + (home_ / "thesis.txt").string(), ""},
      {"a dropped link", "", server_.url("/page?dropped"), "/page?dropped"},
      {"a redirect to the web", "location.href = " + Json(server_.url("/redirect?to=%2Fpage%3Fredirected")).dump(),
       "", "/page?redirected"},
      {"a script's navigation to a blank page", "location.href = 'about:blank'", "", ""},
      {"a script's navigation to a data page", "location.href = 'data:text/html,<p>gone</p>'", "", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.script.empty()) {
      webkit_web_view_load_uri(main_view(), c.load.c_str());
    } else {
      page(c.script + "; return 'null';");
    }
    if (!c.asked.empty()) {
      // Loading from the request until its answer is decided on.
      EXPECT_TRUE(test::pump_until([&] { return server_.was_asked(c.asked); })) << Json(server_.requests()).dump();
      EXPECT_TRUE(test::pump_until([&] { return !webkit_web_view_is_loading(main_view()); }));
      EXPECT_EQ(std::string(webkit_web_view_get_uri(main_view())), gtk::kEntryPage);
      EXPECT_EQ(page("return JSON.stringify(window.stillHere === true && location.href)"),
                Json(std::string(gtk::kEntryPage)));
      continue;
    }
    // A frame of the page loads after the navigation above was decided on.
    const std::string sentinel = server_.url("/page?sentinel-" + std::to_string(n++));
    page("await new Promise((r) => { const f = document.createElement('iframe'); f.onload = r; f.src = " +
         Json(sentinel).dump() + "; document.body.append(f); }); return 'null';");
    EXPECT_TRUE(test::pump_until([&] { return !webkit_web_view_is_loading(main_view()); }));
    EXPECT_EQ(std::string(webkit_web_view_get_uri(main_view())), gtk::kEntryPage);
    EXPECT_EQ(page("return JSON.stringify(window.stillHere === true && location.href)"), Json(std::string(gtk::kEntryPage)));
  }
}

TEST_F(BrowserViewsTest, EveryPermissionRequestIsDenied) {
  WebKitWebView* view = open_view("permissions", server_.url("/page"));
  ASSERT_TRUE(test::wait_loaded(view, server_.url("/page")));
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"geolocation",
       "return JSON.stringify(await new Promise((resolve) => navigator.geolocation.getCurrentPosition("
       "() => resolve('granted'), (e) => resolve(e.code === e.PERMISSION_DENIED ? 'denied' : 'error ' + e.code))));"},
      {"notifications", "return JSON.stringify(await Notification.requestPermission());"},
      {"camera",
       "if (!navigator.mediaDevices) return JSON.stringify('denied');"
       "try { await navigator.mediaDevices.getUserMedia({video: true}); return JSON.stringify('granted'); }"
       "catch (e) { return JSON.stringify('denied'); }"},
      {"microphone",
       "if (!navigator.mediaDevices) return JSON.stringify('denied');"
       "try { await navigator.mediaDevices.getUserMedia({audio: true}); return JSON.stringify('granted'); }"
       "catch (e) { return JSON.stringify('denied'); }"},
      {"pointer lock",
       "return JSON.stringify(await new Promise((resolve) => {"
       "  document.addEventListener('pointerlockchange', () => resolve(document.pointerLockElement ? 'granted' : 'denied'));"
       "  document.addEventListener('pointerlockerror', () => resolve('denied'));"
       "  const r = document.body.requestPointerLock(); if (r && r.catch) r.catch(() => resolve('denied'));"
       "}));"},
  };
  for (const auto& [what, script] : cases) EXPECT_EQ(in_view(view, script), Json("denied")) << what;
}

TEST_F(BrowserViewsTest, PanelPagesReachNoneOfTheAppsWebsiteData) {
  page("localStorage.setItem('app-secret', 'kept by the app'); return 'null';");
  WebKitWebView* view = open_view("storage", server_.url("/page"));
  ASSERT_TRUE(test::wait_loaded(view, server_.url("/page")));
  // The app's storage through a frame of the app's page: never loaded, so nothing to read.
  const Json reached = in_view(view, R"JS(
    localStorage.setItem('panel-own', 'kept by the panel');
    document.cookie = 'panel=1; max-age=3600';
    const f = document.createElement('iframe');
    f.src = 'tandrel://app/index.html';
    document.body.append(f);
    await new Promise((r) => { const g = document.createElement('iframe'); g.onload = r; g.src = '/page?sentinel'; document.body.append(g); });
    let seen = null;
    try { seen = f.contentWindow.localStorage.getItem('app-secret'); } catch (e) { seen = 'blocked'; }
    return JSON.stringify(seen);
  )JS");
  EXPECT_NE(reached, Json("kept by the app"));
  // Each side's data is its own, in folders of their own under the app's data folder.
  auto origins = [](WebKitWebContext* context) {
    WebKitWebsiteDataManager* data = webkit_web_context_get_website_data_manager(context);
    struct Fetch {
      bool done = false;
      std::vector<std::string> names;
    } fetch;
    webkit_website_data_manager_fetch(
        data, WebKitWebsiteDataTypes(WEBKIT_WEBSITE_DATA_LOCAL_STORAGE | WEBKIT_WEBSITE_DATA_COOKIES), nullptr,
        [](GObject* source, GAsyncResult* result, gpointer p) {
          auto* f = static_cast<Fetch*>(p);
          GList* list = webkit_website_data_manager_fetch_finish(WEBKIT_WEBSITE_DATA_MANAGER(source), result, nullptr);
          for (GList* l = list; l; l = l->next) {
            f->names.emplace_back(webkit_website_data_get_name(static_cast<WebKitWebsiteData*>(l->data)));
          }
          g_list_free_full(list, reinterpret_cast<GDestroyNotify>(webkit_website_data_unref));
          f->done = true;
        },
        &fetch);
    EXPECT_TRUE(test::pump_until([&] { return fetch.done; }));
    return fetch.names;
  };
  const auto panel = origins(shell_->desktop()->panel_web_context());
  const auto app = origins(shell_->desktop()->web_context());
  EXPECT_NE(std::find(panel.begin(), panel.end(), "127.0.0.1"), panel.end());
  EXPECT_EQ(std::find(app.begin(), app.end(), "127.0.0.1"), app.end());
  WebKitWebsiteDataManager* panel_data = webkit_web_context_get_website_data_manager(shell_->desktop()->panel_web_context());
  EXPECT_FALSE(webkit_website_data_manager_is_ephemeral(panel_data));
  const std::string panel_dir = webkit_website_data_manager_get_base_data_directory(panel_data);
  const std::string app_dir =
      webkit_website_data_manager_get_base_data_directory(webkit_web_context_get_website_data_manager(shell_->desktop()->web_context()));
  EXPECT_NE(panel_dir, app_dir);
  EXPECT_EQ(fs::path(panel_dir).parent_path(), fs::path(app_dir).parent_path());
}

TEST_F(BrowserViewsTest, TheAddressShownIsWhereTheTabsViewIs) {
  // One tab whose address redirects: the panel beside the open screen.
  const std::string typed = server_.url("/redirect?to=%2Fpage%3Flanded");
  const Json tabs =
      Json::array({{{"id", "t1"}, {"url", typed}, {"title", "Typed"}, {"history", {typed}}, {"historyIndex", 0}}});
  page(test::reload_with_browser_tabs(tabs));
  ASSERT_TRUE(test::pump_until([&] { return page("return JSON.stringify(window.beforeReload !== true)") == Json(true); }));
  auto shown = [](const char* selector) {
    return "return JSON.stringify(!!document.querySelector(" + Json(selector).dump() + "));";
  };
  ASSERT_TRUE(test::pump_until([&] { return page(shown(".tn-welcome-card")) == Json(true); }));
  page("document.querySelector('.tn-welcome-card').click(); return 'null';");
  ASSERT_TRUE(test::pump_until([&] { return page(shown("[data-child-view]")) == Json(true); }));
  const std::string label = page("return JSON.stringify(document.querySelector('[data-child-view]').dataset.childView)");
  WebKitWebView* child = shell_->desktop()->child_view(gtk::kMainLabel, label);
  ASSERT_NE(child, nullptr);
  const std::string field = "return JSON.stringify(document.querySelector('.tn-browser-url').value)";
  EXPECT_TRUE(test::page_says(main_view(), field, Json(server_.url("/page?landed")).dump()))
      << page(field) << " " << webkit_web_view_get_uri(child);
  // The page goes elsewhere on its own: by a script, then by a link.
  in_view(child, "location.href = " + Json(server_.url("/page?by-script")).dump() + "; return 'null';");
  EXPECT_TRUE(test::page_says(main_view(), field, Json(server_.url("/page?by-script")).dump()));
  in_view(child, "setTimeout(() => { const a = document.createElement('a'); a.href = " +
                     Json(server_.url("/page?by-link")).dump() + "; document.body.append(a); a.click(); }, 0);"
                     " return 'null';");
  EXPECT_TRUE(test::page_says(main_view(), field, Json(server_.url("/page?by-link")).dump()));
}

}  // namespace
}  // namespace tandrel
