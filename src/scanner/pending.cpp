// Commands of this area that are not built yet.
#include "scanner/commands.h"
#include "lib/pending.h"

namespace tandrel::scanner {

CommandResult scan_project(const CommandContext&, const Json&) { return not_available_yet(); }
CommandResult detect_package_manager(const CommandContext&, const Json&) { return not_available_yet(); }

}  // namespace tandrel::scanner
