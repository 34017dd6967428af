// The web views that show pages from elsewhere, and what keeps those pages away from the user's
// files and from the app: the browser panel's views load only web addresses, keep their website
// data apart from the app's page, deny every permission request and report where they are; a
// download is saved only where the user says, never over a file; the app's own pages never
// leave the app's page.
//
// Everything here runs on the GTK main thread.
#pragma once

#include <webkit2/webkit2.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "lib/result.h"
#include "platform/gtk/gobject.h"

namespace tandrel::gtk {

// Answers the save dialog without a person, for tests: unset, the real dialog asks; set, its
// value is the path the user chose (a folder: the suggested name inside it); set empty, the
// user cancelled.
inline constexpr const char* kSavePathVariable = "TANDREL_DESKTOP_SAVE_PATH";

// The event telling the page where one of its child web views now is: {"label", "url"}.
inline constexpr const char* kViewAddressEvent = "browser-view-address";

// Whether a browser panel view may load `uri`, as its page, a frame or a redirect's target:
// http, https and about:blank (about:srcdoc for a frame's inline document) only.
bool panel_may_load(std::string_view uri);

// A page's suggested download name made a plain file name of the chosen folder: no path
// separators, no control characters, no leading dots or blanks, at most a file name's length;
// "download" when nothing is left.
std::string clean_download_name(std::string_view suggested);

// Moves a finished download from `partial` to `wanted`, or, when a file is already there, beside
// it under the first free name "stem (n).ext"; an existing file is never replaced. The path it
// went to.
Result<std::filesystem::path> place_download(const std::filesystem::path& partial,
                                             const std::filesystem::path& wanted);

// The browser panel's web context: website data (cookies, storage) kept under `data_dir` across
// runs, as a browser keeps it, apart from the app page's; caches under `cache_dir`.
GRef<WebKitWebContext> make_panel_context(const std::filesystem::path& data_dir,
                                          const std::filesystem::path& cache_dir);

// Every download of the context's views asks where to save it (the save dialog, or
// kSavePathVariable), is written under a new temporary name in that folder and moved into
// place only once complete, without replacing a file; cancelled or failed, it leaves nothing.
void ask_before_downloads(WebKitWebContext* context);

// A browser panel view: loads only what panel_may_load allows, denies every permission request,
// and tells `on_address` its address on every change.
void guard_panel_view(WebKitWebView* view, std::function<void(const std::string&)> on_address);

// A view of the app's own page: it never leaves the app's page, whatever a script, a dropped
// file or link asks; its frames may load web pages. Marks the view as the app's.
void keep_on_app_page(WebKitWebView* view);

// Whether `view` shows the app's own page (keep_on_app_page was applied to it).
bool is_app_page_view(WebKitWebView* view);

}  // namespace tandrel::gtk
