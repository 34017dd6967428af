/*
 * Works out what runs in a pane's foreground by reading /proc. process_name reads a process's
 * short name, and is_shell_program matches a program's file name against a fixed list of shells.
 * foreground_of combines the terminal's foreground group with the pane's leader to say whether the
 * shell holds the terminal, and which program does otherwise.
 */
#include "terminal/foreground.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "lib/utf8.h"
#include "terminal/sessions.h"

namespace tandrel::terminal {

namespace {

// Shells a pane may start, by file name: the ones shell detection offers and the common others.
constexpr std::array<std::string_view, 12> kShellNames{"sh",   "bash", "zsh", "fish", "dash", "ksh",
                                                       "mksh", "yash", "tcsh", "csh", "nu", "elvish"};

}  // namespace

// Makes one read of up to 64 bytes, repeated only when interrupted. comm ends with a line feed, so
// "bash\n" gives bash. A process that is gone, or an empty read, gives nullopt.
std::optional<std::string> process_name(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/comm";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char text[64];
  ssize_t got;
  while ((got = ::read(fd, text, sizeof text)) < 0 && errno == EINTR) {
  }
  ::close(fd);
  if (got <= 0) return std::nullopt;
  std::string name(text, static_cast<std::size_t>(got));
  while (!name.empty() && name.back() == '\n') name.pop_back();
  return to_valid_utf8(name);
}

// Only the part after the last slash is compared, and it must match exactly: /usr/bin/zsh is a
// shell, zsh5 is not.
bool is_shell_program(std::string_view program) {
  const auto slash = program.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? program : program.substr(slash + 1);
  for (std::string_view shell : kShellNames) {
    if (name == shell) return true;
  }
  return false;
}

Foreground foreground_of(std::optional<pid_t> group, pid_t leader, bool runs_shell, const std::string& shell_name) {
  if (!group) return {};
  Foreground out;
  out.at_shell = runs_shell && *group == leader;
  // The group's leader names the job; a pipeline's first program may have ended already,
  // and then any process left in the group does.
  auto name = process_name(*group);
  if (!name) {
    if (auto member = any_process_in_group(*group)) name = process_name(*member);
  }
  out.program = name.value_or("");
  // When the group runs a copy of the shell, the first member with another name names the
  // foreground. If no member has one, the shell's name stays, the state that is_shell_child
  // recognises.
  if (!out.at_shell && runs_shell && out.program == shell_name) {
    for (pid_t member : processes_in_group(*group)) {
      auto other = process_name(member);
      if (other && *other != shell_name) {
        out.program = std::move(*other);
        break;
      }
    }
  }
  return out;
}

OrderedJson foreground_json(const std::string& pane_id, const Foreground& foreground) {
  OrderedJson payload = OrderedJson::object();
  payload["paneId"] = pane_id;
  payload["atShell"] = foreground.at_shell;
  payload["program"] = foreground.program;
  return payload;
}

}  // namespace tandrel::terminal
