// Pane processes: spawning a program on a new pseudo-terminal for a pane, input, and the
// working-directory and default-shell rules the commands share.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/result.h"
#include "platform/platform.h"
#include "terminal/manager.h"
#include "terminal/pty.h"

namespace tandrel::terminal {

// Used where a spawn receives no size or a zero.
inline constexpr std::uint16_t kDefaultRows = 32;
inline constexpr std::uint16_t kDefaultCols = 120;

inline constexpr const char* kNoProcessForPane = "No process for pane";

// Replaces the pane's process (killing the old one) with `program` started in `cwd`; the new
// record is in the map and "running" emitted before its output streams.
Status spawn_process(Platform& app, TerminalManager& manager, const std::string& pane_id, std::string_view cwd,
                     const std::string& program, const std::vector<std::string>& args, PtySize size);

// Writes `input` to the pane's process, byte for byte.
Status write_to_process(TerminalManager& manager, std::string_view pane_id, std::string_view input);

// The resolved working directory: `text` for display (U+FFFD for bytes that are not UTF-8) and
// `path` for the child.
struct ResolvedCwd {
  std::string text;
  std::string path;
};

// Cleans the text (blanks, quotes and byte-order marks around it), requires an existing
// directory and makes it canonical.
Result<ResolvedCwd> resolve_cwd(std::string_view text);

// $SHELL when set and valid UTF-8 (even empty), else "bash".
std::string default_shell();

}  // namespace tandrel::terminal
