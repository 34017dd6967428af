#include "platform/gtk/quit_signals.h"

#include <glib-unix.h>

#include <csignal>

namespace tandrel::gtk {

QuitSignals::QuitSignals(std::function<void()> quit) : quit_(std::move(quit)) {
  // g_unix_signal_add turns the signal into a main-loop callback, so quitting runs on the main
  // thread like a click on Close; a second signal while quitting finds the quit already under
  // way (its wait for the last save is bounded) and changes nothing.
  for (int signal : kQuitSignals) {
    sources_.push_back(g_unix_signal_add(
        signal,
        [](gpointer self) -> gboolean {
          auto* signals = static_cast<QuitSignals*>(self);
          if (signals->quit_) signals->quit_();
          return G_SOURCE_CONTINUE;
        },
        this));
  }
}

QuitSignals::~QuitSignals() {
  for (guint id : sources_) g_source_remove(id);
}

}  // namespace tandrel::gtk
