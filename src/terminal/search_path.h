// Looking a program name up on a search path, the way a shell does.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tandrel::terminal {

// The first entry of `search_path` (":"-separated) holding `name` as an executable regular file
// (links followed). An empty entry stands for the folder itself; relative entries are taken
// from `base` when it is not empty. The answer is the path that was checked.
std::optional<std::string> find_program(std::string_view name, std::string_view search_path,
                                        const std::string& base = {});

// The search path of the process's environment; nullopt when PATH is unset.
std::optional<std::string> environment_search_path();

}  // namespace tandrel::terminal
