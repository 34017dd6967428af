// Shell detection and the working directories of panes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json.h"

namespace tandrel::terminal {

struct ShellDescriptor {
  std::string id;
  std::string label;
  std::string path;
  bool is_default = false;
};

// zsh, bash, fish and sh as found on `search_path` (none when it is nullopt), with the one
// matching `default_shell` (by location or id, ASCII case ignored) marked, else the first; the
// fallback entry for `default_shell` when none is found.
std::vector<ShellDescriptor> detect_shells_on(std::string_view default_shell,
                                              const std::optional<std::string>& search_path);

OrderedJson to_json(const ShellDescriptor& shell);

}  // namespace tandrel::terminal
