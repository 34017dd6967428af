// Throughput into a pane's terminal widget in the desktop app (WebKitGTK), host to pixels: `cat`
// of a file of `mib` MiB in a pane of the app's own page, from the command until its end marker
// is drawn, against the pane's own widget set-up fed the same text from memory in the same page
// (DOM rows and WebGL), `rounds` times, the sides alternating.
#pragma once

#include <webkit2/webkit2.h>

#include <cstddef>

namespace tandrel::bench {

int widget_throughput(WebKitWebView* view, std::size_t mib, int rounds);

}  // namespace tandrel::bench
