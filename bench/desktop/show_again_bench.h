// Showing panes again in the desktop app (WebKitGTK): sixteen panes with full scrollback, the
// web process's memory against the page without panes, and the time from switching back to the
// workspace until every pane is drawn, against drawing a pane's stored output into a new widget
// (what a view shown again used to cost).
#pragma once

#include <webkit2/webkit2.h>

namespace tandrel::bench {

int show_again(WebKitWebView* view, int panes, int lines);

}  // namespace tandrel::bench
