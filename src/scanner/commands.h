// Command handlers of the scanner area.
#pragma once

#include "lib/command.h"

namespace tandrel::scanner {

CommandResult scan_project(const CommandContext& ctx, const Json& args);
CommandResult detect_package_manager(const CommandContext& ctx, const Json& args);

}  // namespace tandrel::scanner
