// What the desktop benchmarks start from: the app's own page with its read-only test views (its
// store, the panes' widgets) and a restored workspace of one plain shell pane.
#pragma once

#include <webkit2/webkit2.h>

#include <filesystem>
#include <string>
#include <vector>

namespace tandrel::bench {

// Reloads the page with its test views and opens a workspace of one pane `pane_id` running
// `shell` in `project`, as a restored workspace would bring; true once its shell runs and its
// widget is mounted, false (with the reason on standard error) when that failed.
bool open_one_pane(WebKitWebView* view, const std::string& pane_id, const std::filesystem::path& project,
                   const std::string& shell);
// The same with several panes, each running `shell`.
bool open_panes(WebKitWebView* view, const std::vector<std::string>& pane_ids, const std::filesystem::path& project,
                const std::string& shell);

}  // namespace tandrel::bench
