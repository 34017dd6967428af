// Commands of this area that are not built yet.
#include "auth/commands.h"
#include "lib/pending.h"

namespace tandrel::auth {

// Each handler here ignores both its context and its arguments and returns not_available_yet() at
// once; all five are plain synchronous functions taking const references, so none suspends.
CommandResult corvane_auth_status(const CommandContext&, const Json&) { return not_available_yet(); }
CommandResult corvane_logout(const CommandContext&, const Json&) { return not_available_yet(); }
CommandResult corvane_login(const CommandContext&, const Json&) { return not_available_yet(); }
CommandResult corvane_signup(const CommandContext&, const Json&) { return not_available_yet(); }
CommandResult corvane_start_web_login(const CommandContext&, const Json&) { return not_available_yet(); }

}  // namespace tandrel::auth
