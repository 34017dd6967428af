#include "terminal/processes.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <thread>

#include "files/project_root.h"
#include "lib/fill.h"
#include "lib/utf8.h"
#include "lib/path_input.h"
#include "terminal/streaming.h"

namespace tandrel::terminal {

Result<ResolvedCwd> resolve_cwd(std::string_view text) {
  const std::string cleaned = clean_path_input(text);
  std::error_code ec;
  // A NUL would cut the path short at the system call; such a text names no directory.
  if (cleaned.empty() || cleaned.find('\0') != std::string::npos || !std::filesystem::is_directory(cleaned, ec)) {
    return fail(fill("Working directory does not exist: {}", cleaned));
  }
  auto canonical = std::filesystem::canonical(cleaned, ec);
  if (ec) return fail(files::os_error_text(ec));
  return ResolvedCwd{files::path_to_text(canonical), canonical.native()};
}

std::string default_shell() {
  const char* shell = std::getenv("SHELL");
  if (shell != nullptr && is_valid_utf8(shell)) return shell;
  return "bash";
}

Status spawn_process(Platform& app, TerminalManager& manager, const std::string& pane_id, std::string_view cwd,
                     const std::string& program, const std::vector<std::string>& args, PtySize size) {
  // The old process leaves the map first; its kill (with its pauses) runs after the map lock
  // is released. Its streaming thread ends on its own and, its id no longer matching, removes
  // nothing.
  if (auto old = manager.take(pane_id)) (void)old->kill();

  auto pty = open_pty(size);
  if (!pty) return fail(std::move(pty.error()));
  auto dir = resolve_cwd(cwd);
  if (!dir) return fail(std::move(dir.error()));

  auto child = launch_on_pty(pty->slave.get(), LaunchSpec{program, args, dir->path});
  pty->slave.reset();  // the child holds the only slave descriptors now
  if (!child) return fail(fill("Could not launch '{}' in {}: {}", program, dir->text, child.error()));
  manager.track_session((*child)->session());
  manager.watch_foreground(app);
  auto reader = pty->master->clone_reader();
  if (!reader) {
    (void)(*child)->kill();
    ChildProcess::reap_when_ended(*child);
    return fail(std::move(reader.error()));
  }

  const std::uint64_t process_id = take_process_id();
  auto record = std::make_shared<TerminalProcess>(std::move(pty->master), *child, dir->text, program, process_id);
  // Two spawns for one pane racing each other: the one displaced here would otherwise keep
  // running with no way left to reach it.
  if (auto displaced = manager.insert(pane_id, record)) (void)displaced->kill();

  emit_terminal_status(app, pane_id, process_id, "running", std::nullopt);
  try {
    std::thread(stream_output, std::ref(app), manager, pane_id, process_id, *child, std::move(*reader)).detach();
  } catch (const std::system_error& e) {
    const std::string message = errno_text(e.code().value());
    abandon_process(app, manager, pane_id, process_id, *child, message);
    return fail(message);
  }
  return {};
}

void write_to_process(TerminalManager& manager, std::string_view pane_id, std::string input, PaneInput::Done done) {
  auto record = manager.find(pane_id);
  if (!record) {
    done(fail(kNoProcessForPane));
    return;
  }
  record->write(std::move(input), std::move(done));
}

Status check_command_line(std::string_view command) {
  if (command.size() > kMaxCommandLine) {
    return fail(fill("Command not run: it is {} bytes long, and a command line may hold at most {} bytes",
                     command.size(), kMaxCommandLine));
  }
  // Each line break ends a line for the shell, which may then read the rest in line mode.
  if (!fits_line_mode(command) && command.find_first_of("\r\n") != std::string_view::npos) {
    return fail(fill("Command not run: a command with a line longer than {} bytes must be a single line",
                     kLineModeLineBytes - 1));
  }
  return {};
}

bool fits_line_mode(std::string_view command) {
  std::size_t longest = 0;
  std::size_t start = 0;
  while (start <= command.size()) {
    const std::size_t end = std::min(command.find_first_of("\r\n", start), command.size());
    longest = std::max(longest, end - start);
    start = end + 1;
  }
  return longest + 1 <= kLineModeLineBytes;  // + 1: the Enter
}

std::string line_mode_refusal(std::size_t bytes) {
  return fill(
      "Command not run: it is {} bytes long, and the program in the pane did not get ready to edit a line within {} "
      "seconds (it reads whole lines of at most {} bytes)",
      bytes, std::chrono::duration_cast<std::chrono::seconds>(kLineEditorWait).count(), kLineModeLineBytes);
}

}  // namespace tandrel::terminal
