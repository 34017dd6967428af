// The environment this process hands down to the programs it starts.
//
// The desktop app sets a variable for its own web processes alone (how the pages' JavaScript
// heap is sized, see platform/gtk/desktop.cpp). It reaches no other program: a shell in a pane,
// and anything started from it, runs with the user's environment, not with the app's tuning.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tandrel::environment {

// The JavaScript engine sizes its heap's growth by the memory it believes the machine has.
inline constexpr std::string_view kWebHeapVariable = "JSC_forceRAMSize";

// Whether an entry ("NAME=value") is one of the variables meant for the web processes alone.
bool is_web_process_only(std::string_view entry);

// This process's environment, entry by entry, without the web processes' own variables.
std::vector<std::string> inherited();

}  // namespace tandrel::environment
