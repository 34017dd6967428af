// Everything the core needs from the desktop, behind one interface: the GTK shell implements it
// for the windows, the headless host for automation and tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "lib/json.h"
#include "lib/result.h"

namespace tandrel {

class Platform {
 public:
  virtual ~Platform() = default;

  // Broadcasts an event to every window (any thread). The payload keeps its key order.
  virtual void emit(std::string_view event, const OrderedJson& payload) = 0;

  // Broadcasts one `terminal-output` event, {paneId, data, processId} (any thread); `data` is
  // valid UTF-8, as the stream's decoding leaves it. Its own call because it carries nearly all
  // the bytes that go to the pages: a front that can hand the text over as it stands need not
  // wrap it in JSON. By default it is `emit` of that payload.
  virtual void emit_terminal_output(const std::string& pane_id, std::uint64_t process_id, std::string data);

  // Whether the pages acknowledge the terminal output they consumed (with
  // `acknowledge_terminal_output`). Where they do not, output counts as delivered once `emit`
  // has returned, so `emit` itself must wait while the receiver is not keeping up.
  virtual bool acknowledges_output() const { return false; }

  // The unit the pages count terminal output in when they acknowledge it: bytes of its UTF-8
  // where they get it as bytes (the desktop's event stream), else UTF-16 code units (the length
  // of a string in the page).
  virtual bool counts_output_in_bytes() const { return false; }

  // Plain-text clipboard. Called from a command task; implementations move the work to the
  // thread that owns the clipboard and wait for it.
  virtual Result<std::string> read_clipboard_text() = 0;
  virtual Status write_clipboard_text(const std::string& text) = 0;

  // The native open-folder dialog: the chosen folder, or nullopt when cancelled.
  virtual Result<std::optional<std::string>> pick_directory() = 0;
  // The same dialog showing `start` first (a folder the user knows, never an empty view); a
  // platform without a place to start from shows its own.
  virtual Result<std::optional<std::string>> pick_directory_in(const std::filesystem::path& start) {
    (void)start;
    return pick_directory();
  }

  // Opens an address in the system browser.
  virtual Status open_url(const std::string& url) = 0;

  // The application's local data folder ($XDG_DATA_HOME/dev.tandrel.app) and resource folder.
  virtual std::filesystem::path local_data_dir() const = 0;
  virtual std::filesystem::path resource_dir() const = 0;
};

// $XDG_DATA_HOME/dev.tandrel.app, else ~/.local/share/dev.tandrel.app.
std::filesystem::path default_local_data_dir();

// The folder beside the running executable, where resource copies are looked for.
std::filesystem::path executable_dir();

}  // namespace tandrel
