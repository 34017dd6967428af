// CPU of panes whose programs redraw a status line many times a second, as agent CLIs do while
// they think: the app (this process), its web processes and the X server, over windows of
// idle, spinning and hidden panes, beside tmux running the same stand-in spinners on a
// pseudo-terminal it draws to.
#pragma once

#include <webkit2/webkit2.h>

namespace tandrel::bench {

// The stand-in spinner: a 40-line frame in the alternate screen once, then two lines rewritten
// with cursor addressing and colours 20 times a second (about 230 bytes a tick), until hung up.
[[noreturn]] void run_spinner_program();

// Windows of `seconds` for 1, 4, 8 and 16 panes (or only `only_panes` when above 0); with
// `tmux` also tmux's figures.
int spinner_cpu(WebKitWebView* view, int seconds, int only_panes, bool tmux);

// Four panes on screen each printing a file of `mib` MiB, while the twelve other panes of the
// workspace are hidden as the page hides panes it does not show (their widgets out of the
// layout, the native side told so): idle at a prompt, then running the stand-in spinner, then
// each printing the same file in a loop. The four's time to their end and the CPU meanwhile;
// `rounds` times each.
int visible_beside_hidden(WebKitWebView* view, int mib, int rounds);

}  // namespace tandrel::bench
