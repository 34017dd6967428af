#include "platform/gtk/browser_views.h"

#include <fcntl.h>
#include <gtk/gtk.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "lib/fill.h"
#include "platform/gtk/assets.h"

namespace tandrel::gtk {

namespace {

// A file name's length on the usual Linux file systems (NAME_MAX), less room for " (n)".
constexpr std::size_t kMaxNameBytes = 240;
// How many "stem (n).ext" names a download tries beside a file of its name before giving up.
constexpr int kMaxSiblingNames = 1000;
// The temporary name a download is written under, in the folder it is saved to: hidden, and
// never the name of a file that was there before (made exclusively).
constexpr const char* kPartialTemplate = ".tandrel-download-XXXXXX.part";
constexpr int kPartialSuffixLength = 5;  // ".part"
// Marks a view as the app's own page.
constexpr const char* kAppPageMark = "tandrel-app-page";
// A download's own state, kept on the download object.
constexpr const char* kDownloadState = "tandrel-download";

std::string lowercase_scheme(std::string_view uri) {
  const auto colon = uri.find(':');
  if (colon == std::string_view::npos) return {};
  std::string scheme(uri.substr(0, colon));
  for (char& c : scheme) c = static_cast<char>(g_ascii_tolower(c));
  return scheme;
}

// "about:blank" and the same with a query or fragment.
bool is_about(std::string_view uri, std::string_view page) {
  if (uri.size() < 6 + page.size() || g_ascii_strncasecmp(uri.data(), "about:", 6) != 0) return false;
  const auto rest = uri.substr(6);
  if (rest.substr(0, page.size()) != page) return false;
  return rest.size() == page.size() || rest[page.size()] == '?' || rest[page.size()] == '#';
}

const char* request_uri(WebKitURIRequest* request) {
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  return uri ? uri : "";
}

const char* navigation_uri(WebKitPolicyDecision* decision) {
  auto* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  return action ? request_uri(webkit_navigation_action_get_request(action)) : "";
}

// ---- the browser panel's views ----

gboolean on_panel_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  const char* uri = "";
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION:
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      uri = navigation_uri(decision);
      break;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
      uri = request_uri(webkit_response_policy_decision_get_request(WEBKIT_RESPONSE_POLICY_DECISION(decision)));
      break;
  }
  if (panel_may_load(uri)) return FALSE;  // WebKit's own handling (a download for an attachment)
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  webkit_permission_request_deny(request);
  return TRUE;
}

using AddressListener = std::function<void(const std::string&)>;

void on_panel_uri(WebKitWebView* view, GParamSpec*, gpointer data) {
  const char* uri = webkit_web_view_get_uri(view);
  if (uri && *uri) (*static_cast<AddressListener*>(data))(uri);
}

// ---- the app's own pages ----

// What a frame of the app's page may load besides the app's own addresses: a web page (the
// browser panel's frame, where a child view cannot be made). The page itself stays on the app's.
bool app_frame_may_load(std::string_view uri) {
  if (is_app_uri(uri)) return true;
  const std::string scheme = lowercase_scheme(uri);
  return scheme == "http" || scheme == "https";
}

gboolean on_app_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION:
      // Which frame a navigation is for is not told here: a dropped file, a blank page or an
      // address of another scheme is refused for every frame; a web address is refused at its
      // response, where the main frame is told apart.
      if (app_frame_may_load(navigation_uri(decision))) return FALSE;
      break;
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      return FALSE;  // never a window: "create" hands web addresses to the system browser
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
      if (is_app_uri(request_uri(webkit_response_policy_decision_get_request(response)))) return FALSE;
      break;
    }
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// Should another page still commit in the app's view (a way in that no decision above sees),
// the app's page comes back.
void on_app_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_COMMITTED) return;
  const char* uri = webkit_web_view_get_uri(view);
  if (uri && is_app_uri(uri)) return;
  webkit_web_view_load_uri(view, std::string(kEntryPage).c_str());
}

// ---- downloads ----

struct DownloadState {
  std::filesystem::path wanted;   // where the user chose to save it
  std::filesystem::path partial;  // the temporary file it is written to; empty until chosen
  bool failed = false;
  bool placed = false;

  DownloadState() = default;
  DownloadState(const DownloadState&) = delete;
  DownloadState& operator=(const DownloadState&) = delete;
  // A download that did not end in place leaves nothing behind (a cut-off page, a closed app).
  ~DownloadState() {
    if (!partial.empty() && !placed) ::unlink(partial.c_str());
  }
};

DownloadState& state_of(WebKitDownload* download) {
  auto* state = static_cast<DownloadState*>(g_object_get_data(G_OBJECT(download), kDownloadState));
  if (!state) {
    state = new DownloadState;
    g_object_set_data_full(G_OBJECT(download), kDownloadState, state,
                           [](gpointer p) { delete static_cast<DownloadState*>(p); });
  }
  return *state;
}

std::filesystem::path download_folder() {
  if (const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD)) {
    std::error_code ec;
    if (std::filesystem::is_directory(dir, ec)) return dir;
  }
  return g_get_home_dir();
}

using SaveAnswer = std::function<void(std::optional<std::filesystem::path>)>;

// The desktop's save dialog, starting in the download folder with the cleaned name; answers
// once, on the main loop.
void ask_save_path(WebKitDownload* download, const std::string& name, SaveAnswer answer) {
  if (const char* preset = g_getenv(kSavePathVariable)) {
    std::optional<std::filesystem::path> chosen;
    if (*preset) {
      std::error_code ec;
      chosen = std::filesystem::path(preset);
      if (std::filesystem::is_directory(*chosen, ec)) *chosen /= name;
    }
    // Answered from the loop, as the dialog answers.
    auto* pending = new std::pair<SaveAnswer, std::optional<std::filesystem::path>>(std::move(answer), chosen);
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        [](gpointer p) -> gboolean {
          auto* pair = static_cast<std::pair<SaveAnswer, std::optional<std::filesystem::path>>*>(p);
          pair->first(pair->second);
          return G_SOURCE_REMOVE;
        },
        pending, [](gpointer p) { delete static_cast<std::pair<SaveAnswer, std::optional<std::filesystem::path>>*>(p); });
    return;
  }
  GtkWindow* parent = nullptr;
  if (WebKitWebView* view = webkit_download_get_web_view(download)) {
    GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
    if (GTK_IS_WINDOW(top)) parent = GTK_WINDOW(top);
  }
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new("Save Download", parent, GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  // A file already there is never replaced (the download goes beside it), so nothing asks to.
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, FALSE);
  gtk_file_chooser_set_current_folder(chooser, download_folder().c_str());
  gtk_file_chooser_set_current_name(chooser, name.c_str());
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  g_signal_connect_data(
      dialog, "response",
      G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
        std::optional<std::filesystem::path> chosen;
        if (response == GTK_RESPONSE_ACCEPT) {
          if (char* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
            chosen = std::filesystem::path(file);
            g_free(file);
          }
        }
        (*static_cast<SaveAnswer*>(data))(chosen);
        g_object_unref(d);
      }),
      new SaveAnswer(std::move(answer)), [](gpointer data, GClosure*) { delete static_cast<SaveAnswer*>(data); },
      GConnectFlags(0));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

// Starts writing to a new temporary file beside the chosen path.
void start_download(WebKitDownload* download, const std::filesystem::path& wanted) {
  DownloadState& state = state_of(download);
  state.wanted = wanted;
  std::string partial = (wanted.parent_path() / kPartialTemplate).string();
  const int fd = mkstemps(partial.data(), kPartialSuffixLength);
  if (fd < 0) {
    webkit_download_cancel(download);
    return;
  }
  ::close(fd);
  state.partial = partial;
  // The file there is the one just made for it.
  webkit_download_set_allow_overwrite(download, TRUE);
  char* uri = g_filename_to_uri(partial.c_str(), nullptr, nullptr);
  if (!uri) {
    webkit_download_cancel(download);
    return;
  }
  webkit_download_set_destination(download, uri);
  g_free(uri);
}

gboolean on_decide_destination(WebKitDownload* download, const gchar* suggested, gpointer) {
  const std::string name = clean_download_name(suggested ? suggested : "");
  g_object_ref(download);
  ask_save_path(download, name, [download](std::optional<std::filesystem::path> chosen) {
    if (chosen && !chosen->empty() && chosen->has_filename()) {
      start_download(download, *chosen);
    } else {
      webkit_download_cancel(download);
    }
    g_object_unref(download);
  });
  return TRUE;
}

void on_download_failed(WebKitDownload* download, GError*, gpointer) { state_of(download).failed = true; }

void on_download_finished(WebKitDownload* download, gpointer) {
  DownloadState& state = state_of(download);
  if (state.partial.empty() || state.placed) return;
  if (!state.failed && place_download(state.partial, state.wanted)) {
    state.placed = true;
    return;
  }
  ::unlink(state.partial.c_str());
  state.partial.clear();
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
  g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), nullptr);
  g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), nullptr);
}

// Moves `from` to `to` unless something is at `to`: 0, or the errno.
int move_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  const int error = errno;
  if (error != EINVAL && error != ENOSYS) return error;
  // A file system without the flag: a hard link is just as exclusive, then the old name goes.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

}  // namespace

bool panel_may_load(std::string_view uri) {
  const std::string scheme = lowercase_scheme(uri);
  if (scheme == "http" || scheme == "https") return uri.size() > scheme.size() + 3;
  return is_about(uri, "blank") || is_about(uri, "srcdoc");
}

std::string clean_download_name(std::string_view suggested) {
  std::string name;
  for (char c : suggested) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) continue;
    name.push_back(c == '/' || c == '\\' ? '_' : c);
  }
  // A name that is not text is made text, so the dialog and the file system agree on it.
  char* valid = g_utf8_make_valid(name.c_str(), static_cast<gssize>(name.size()));
  name = valid;
  g_free(valid);
  const auto first = name.find_first_not_of(". \t");
  name = first == std::string::npos ? std::string() : name.substr(first);
  while (!name.empty() && (name.back() == ' ' || name.back() == '.')) name.pop_back();
  if (name.size() > kMaxNameBytes) {
    std::size_t cut = kMaxNameBytes;
    // Cut before a character, not inside one.
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    name.resize(cut);
  }
  return name.empty() ? "download" : name;
}

Result<std::filesystem::path> place_download(const std::filesystem::path& partial,
                                             const std::filesystem::path& wanted) {
  const std::filesystem::path folder = wanted.parent_path();
  const std::string stem = wanted.stem().string();
  const std::string extension = wanted.extension().string();
  for (int n = 0; n <= kMaxSiblingNames; ++n) {
    const std::filesystem::path target = n == 0 ? wanted : folder / fill("{} ({}){}", stem, n, extension);
    const int error = move_without_replacing(partial, target);
    if (error == 0) return target;
    if (error != EEXIST) return fail(fill("Could not save the download: {}", std::strerror(error)));
  }
  return fail("Could not save the download: every name beside it is taken");
}

GRef<WebKitWebContext> make_panel_context(const std::filesystem::path& data_dir,
                                          const std::filesystem::path& cache_dir) {
  auto* data = webkit_website_data_manager_new("base-data-directory", data_dir.c_str(), "base-cache-directory",
                                               cache_dir.c_str(), nullptr);
  // Signed in to a site once, still signed in the next time the app starts.
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(data),
                                               (data_dir / "cookies.sqlite").c_str(),
                                               WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  auto context = GRef<WebKitWebContext>::adopt(webkit_web_context_new_with_website_data_manager(data));
  g_object_unref(data);
  webkit_web_context_set_cache_model(context.get(), WEBKIT_CACHE_MODEL_WEB_BROWSER);
  ask_before_downloads(context.get());
  return context;
}

void ask_before_downloads(WebKitWebContext* context) {
  g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), nullptr);
}

void guard_panel_view(WebKitWebView* view, std::function<void(const std::string&)> on_address) {
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_panel_policy), nullptr);
  g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), nullptr);
  g_signal_connect_data(view, "notify::uri", G_CALLBACK(on_panel_uri), new AddressListener(std::move(on_address)),
                        [](gpointer data, GClosure*) { delete static_cast<AddressListener*>(data); },
                        GConnectFlags(0));
}

void keep_on_app_page(WebKitWebView* view) {
  g_object_set_data(G_OBJECT(view), kAppPageMark, GINT_TO_POINTER(1));
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_app_policy), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_app_load_changed), nullptr);
}

bool is_app_page_view(WebKitWebView* view) {
  return view != nullptr && g_object_get_data(G_OBJECT(view), kAppPageMark) != nullptr;
}

}  // namespace tandrel::gtk
