// Commands of this area that are not built yet.
#include "lib/pending.h"
#include "provider_accounts/commands.h"

namespace tandrel::provider_accounts {

CommandResult store_provider_account_env(const CommandContext&, const Json&) { return not_available_yet(); }
CommandResult read_provider_account_env(const CommandContext&, const Json&) { return not_available_yet(); }

}  // namespace tandrel::provider_accounts
