// Command handlers of the notes area: memory notes and review reports.
#pragma once

#include "lib/command.h"

namespace tandrel::notes {

CommandResult list_memory_notes(const CommandContext& ctx, const Json& args);
CommandResult read_memory_note(const CommandContext& ctx, const Json& args);
CommandResult write_memory_note(const CommandContext& ctx, const Json& args);
CommandResult export_review_report(const CommandContext& ctx, const Json& args);

}  // namespace tandrel::notes
