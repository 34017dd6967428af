// The desktop front: GTK windows with WebKit web views, and the platform operations the core
// reaches through `Platform` (events to the pages, clipboard, folder dialog, system browser).
#pragma once

#include <memory>
#include <optional>

#include "app/app.h"
#include "platform/gtk/desktop.h"
#include "platform/gtk/instance_lock.h"
#include "platform/gtk/quit_signals.h"
#include "platform/gtk/window_state.h"

namespace tandrel {

class GtkShell final : public Shell {
 public:
  GtkShell(int argc, char** argv);
  ~GtkShell() override;

  void emit(std::string_view event, const OrderedJson& payload) override;
  void emit_terminal_output(const std::string& pane_id, std::uint64_t process_id, std::string data) override;
  // The page acknowledges what its terminal widgets consumed: events are handed to the main
  // loop without waiting, so only the page can say how far behind it is.
  bool acknowledges_output() const override { return true; }
  // The page's widgets get the output as bytes, and their page counts what they parsed in them.
  bool counts_output_in_bytes() const override { return true; }
  Result<std::string> read_clipboard_text() override;
  Status write_clipboard_text(const std::string& text) override;
  Result<std::optional<std::string>> pick_directory() override;
  Result<std::optional<std::string>> pick_directory_in(const std::filesystem::path& start) override;
  Status open_url(const std::string& url) override;
  std::filesystem::path local_data_dir() const override;
  std::filesystem::path resource_dir() const override;

  void build_context() override;
  int run_event_loop(App& app) override;

  // The steps of run_event_loop before the loop itself: initialise GTK and open the windows.
  // Exposed for tests and benchmarks that pump the main loop themselves.
  void open_windows(App& app);
  gtk::Desktop* desktop() const { return desktop_.get(); }

 private:
  int argc_;
  char** argv_;
  std::optional<gtk::DesktopContext> context_;
  std::unique_ptr<gtk::Desktop> desktop_;  // main thread only
  // Made with the windows, on the main thread: a quit signal closes as Close does, a second
  // start on the data folder brings the main window to the front, the window keeps its place.
  std::optional<gtk::QuitSignals> quit_signals_;
  std::optional<gtk::InstanceDoor> door_;
  std::optional<gtk::WindowStateKeeper> window_state_;
};

}  // namespace tandrel
