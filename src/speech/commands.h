// Command handlers of the speech area.
#pragma once

#include "lib/command.h"

namespace tandrel::speech {

CommandResult speech_to_text_once(const CommandContext& ctx, const Json& args);

}  // namespace tandrel::speech
