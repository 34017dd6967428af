// detect_shells, get_cwd, get_cwds and get_pane_foreground: answered inside the dispatch, so
// they only read the environment, copy texts out of the terminal manager and ask the terminal.
#include "terminal/shells.h"

#include <array>

#include "lib/utf8.h"
#include "terminal/commands.h"
#include "terminal/manager.h"
#include "terminal/processes.h"
#include "terminal/search_path.h"

namespace tandrel::terminal {

namespace {

// The id is both the program name looked up on the search path and the id in the reply; the label
// goes out as the shell's display name.
struct Candidate {
  std::string_view id;
  std::string_view label;
};
// The order matters: when nothing matches the default shell, the first one found in this order is
// marked as the default. With zsh missing and bash present, bash is the first found and gets the
// mark.
constexpr std::array<Candidate, 4> kCandidates{{{"zsh", "Zsh"}, {"bash", "Bash"}, {"fish", "Fish"}, {"sh", "Sh"}}};

// Only A to Z are folded to lower case; any other byte must match exactly. Texts of different
// lengths fail at once, so "Zsh" matches "zsh" but "zsh " does not.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::vector<ShellDescriptor> detect_shells_on(std::string_view default_shell,
                                              const std::optional<std::string>& search_path) {
  std::vector<ShellDescriptor> shells;
  // At most one entry is marked: once one matches, later candidates are not compared, even if they
  // would also match.
  bool marked = false;
  for (const auto& candidate : kCandidates) {
    // With no search path the loop stops on its first pass, so `shells` stays empty and only the
    // fallback entry is returned.
    if (!search_path) break;
    auto found = find_program(candidate.id, *search_path);
    if (!found) continue;
    // The match is against either the found location or the bare id. For example, "/usr/bin/zsh"
    // or "ZSH" both mark zsh. The raw location is compared here, before `to_valid_utf8` converts
    // it for the reply.
    const bool is_default = !marked && (equal_ignoring_ascii_case(default_shell, *found) ||
                                        equal_ignoring_ascii_case(default_shell, candidate.id));
    marked = marked || is_default;
    shells.push_back({std::string(candidate.id), std::string(candidate.label), to_valid_utf8(*found), is_default});
  }
  if (shells.empty()) {
    // The fallback entry uses the default shell text as given, for both its label and its path,
    // and marks it as the default.
    return {ShellDescriptor{"default", std::string(default_shell), std::string(default_shell), true}};
  }
  // No match was found, so the first entry found becomes the default; the reply always carries
  // exactly one default.
  if (!marked) shells.front().is_default = true;
  return shells;
}

// The keys are inserted into an ordered object, so the reply keeps the order id, label, path,
// default.
OrderedJson to_json(const ShellDescriptor& shell) {
  OrderedJson out = OrderedJson::object();
  out["id"] = shell.id;
  out["label"] = shell.label;
  out["path"] = shell.path;
  out["default"] = shell.is_default;
  return out;
}

CommandResult detect_shells(const CommandContext&, const Json&) {
  OrderedJson reply = OrderedJson::array();
  for (const auto& shell : detect_shells_on(default_shell(), environment_search_path())) reply.push_back(to_json(shell));
  return reply;
}

CommandResult get_cwd(const CommandContext& ctx, const Json& args) {
  // An unknown pane id is answered with null rather than an error, so a pane that just closed is
  // not reported as a failure.
  auto record = ctx.manager.find(args["paneId"].get<std::string>());
  if (!record) return OrderedJson(nullptr);
  return OrderedJson(record->cwd());
}

CommandResult get_cwds(const CommandContext& ctx, const Json&) {
  OrderedJson reply = OrderedJson::object();
  for (auto& [pane, cwd] : ctx.manager.cwds()) reply[pane] = std::move(cwd);
  return reply;
}

CommandResult get_pane_foreground(const CommandContext& ctx, const Json& args) {
  // The id is kept because it is needed twice: to find the record and to label the reply.
  const auto pane_id = args["paneId"].get<std::string>();
  auto record = ctx.manager.find(pane_id);
  if (!record) return OrderedJson(nullptr);
  return foreground_json(pane_id, record->foreground());
}

}  // namespace tandrel::terminal
