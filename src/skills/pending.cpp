// Commands of this area that are not built yet.
#include "skills/commands.h"
#include "lib/pending.h"

namespace tandrel::skills {

CommandResult list_skills(const CommandContext&, const Json&) { return not_available_yet(); }
CommandResult list_anthropic_skills(const CommandContext&, const Json&) { return not_available_yet(); }
CommandResult install_anthropic_skill(const CommandContext&, const Json&) { return not_available_yet(); }

}  // namespace tandrel::skills
