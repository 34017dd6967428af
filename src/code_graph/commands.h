// Command handlers of the code-graph area: setting up the code-graph tool in a project.
#pragma once

#include "lib/command.h"

namespace tandrel::code_graph {

CommandResult install_graphify(const CommandContext& ctx, const Json& args);

}  // namespace tandrel::code_graph
