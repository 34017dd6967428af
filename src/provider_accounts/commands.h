// Command handlers for provider-account credentials: the environment values of an agent's
// provider account live in the operating system's credential store, never in settings.
#pragma once

#include "lib/command.h"

namespace tandrel::provider_accounts {

// accountId: text; env: JSON value (an object of text to text; null or {} removes the entry) -> null
CommandResult store_provider_account_env(const CommandContext& ctx, const Json& args);
// accountId: text; set: object of text to text (the values typed anew); keep: list of names whose
// stored values stay -> null. Every other stored variable goes; nothing left removes the entry.
CommandResult update_provider_account_env(const CommandContext& ctx, const Json& args);
// accountId: text -> object of text to text ({} when nothing is stored)
CommandResult read_provider_account_env(const CommandContext& ctx, const Json& args);
// accountId: text -> {"file": <private env file>, "launcher": <absolute path of the launcher program>}
CommandResult prepare_account_env(const CommandContext& ctx, const Json& args);

}  // namespace tandrel::provider_accounts
