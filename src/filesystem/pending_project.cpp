// Commands of this area that are not built yet (opening projects).
#include "filesystem/commands.h"
#include "lib/pending.h"

namespace tandrel::filesystem {

CommandResult open_project(const CommandContext&, const Json&) { return not_available_yet(); }
CommandResult open_workspace(const CommandContext&, const Json&) { return not_available_yet(); }
CommandResult pick_project_directory(const CommandContext&, const Json&) { return not_available_yet(); }
CommandResult install_graphify(const CommandContext&, const Json&) { return not_available_yet(); }

}  // namespace tandrel::filesystem
