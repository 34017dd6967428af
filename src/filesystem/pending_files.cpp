// Commands of this area that are not built yet (files, notes, reports).
#include "filesystem/commands.h"
#include "lib/pending.h"

namespace tandrel::filesystem {

CommandResult list_memory_notes(const CommandContext&, const Json&) { return not_available_yet(); }
CommandResult read_memory_note(const CommandContext&, const Json&) { return not_available_yet(); }
CommandResult write_memory_note(const CommandContext&, const Json&) { return not_available_yet(); }
CommandResult export_review_report(const CommandContext&, const Json&) { return not_available_yet(); }

}  // namespace tandrel::filesystem
