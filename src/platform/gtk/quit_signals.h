// SIGTERM, SIGHUP and SIGINT end the desktop app the way its Close does (the page's pending
// save written, the panes' programs ended with it), not at once by the signal's default.
#pragma once

#include <glib.h>

#include <csignal>

#include <functional>
#include <vector>

namespace tandrel::gtk {

// The signals that ask the app to quit: a session ending, a terminal closing, Ctrl+C.
inline constexpr int kQuitSignals[] = {SIGTERM, SIGHUP, SIGINT};

// Watches the quit signals on the GTK main loop while it lives; each calls `quit`.
class QuitSignals {
 public:
  explicit QuitSignals(std::function<void()> quit);
  ~QuitSignals();
  QuitSignals(const QuitSignals&) = delete;
  QuitSignals& operator=(const QuitSignals&) = delete;

 private:
  std::function<void()> quit_;
  std::vector<guint> sources_;
};

}  // namespace tandrel::gtk
