// Commands of this area that are not built yet.
#include "git/commands.h"
#include "lib/pending.h"

namespace tandrel::git {

CommandResult git_status(const CommandContext&, const Json&) { return not_available_yet(); }
CommandResult git_diff(const CommandContext&, const Json&) { return not_available_yet(); }
CommandResult git_diff_stat(const CommandContext&, const Json&) { return not_available_yet(); }
CommandResult git_changed_files(const CommandContext&, const Json&) { return not_available_yet(); }

}  // namespace tandrel::git
