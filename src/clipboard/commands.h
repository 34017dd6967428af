// Command handlers of the clipboard area.
#pragma once

#include "lib/command.h"

namespace tandrel::clipboard {

CommandResult read_clipboard_text(const CommandContext& ctx, const Json& args);
CommandResult write_clipboard_text(const CommandContext& ctx, const Json& args);

}  // namespace tandrel::clipboard
