// Pane processes: spawning a program on a new pseudo-terminal for a pane, input, and the
// working-directory and default-shell rules the commands share.
#pragma once

#include <chrono>
#include <cstddef>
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

// Writes `input` to the pane's process, byte for byte, behind its input already waiting;
// `done` hears when the terminal has taken it (at once "No process for pane" when there is
// none). Never waits for the pane's program.
void write_to_process(TerminalManager& manager, std::string_view pane_id, std::string input, PaneInput::Done done);

// The longest command line `run_command` types. A director's line carries a long prompt, and
// the shell's line editor takes a line of this size without trouble.
inline constexpr std::size_t kMaxCommandLine = 64 * 1024;
// Linux's line discipline keeps at most this many bytes of a line being edited in line mode
// (its buffer of 4096 less the line's end) and drops the rest, so a longer line can only be
// handed to a program that reads its terminal byte by byte, as a shell's line editor does.
inline constexpr std::size_t kLineModeLineBytes = 4095;
// How long a long line waits for the pane's shell to be ready to edit a line (its terminal
// out of line mode), and how often that is checked. A shell starts in well under a second;
// its start-up files may take a few.
inline constexpr auto kLineEditorWait = std::chrono::seconds(10);
inline constexpr auto kLineEditorCheck = std::chrono::milliseconds(20);

// Why `command` cannot be typed as a line at all (too long, or long and holding line
// breaks), or nothing.
Status check_command_line(std::string_view command);
// Whether `command` and its Enter fit what the line discipline holds of one line.
bool fits_line_mode(std::string_view command);
// The message of a long line that found the pane's terminal in line mode all along.
std::string line_mode_refusal(std::size_t bytes);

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
