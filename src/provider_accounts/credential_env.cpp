// A provider account's environment values in the credential store: one entry per account,
// holding the compact JSON of the env object. They never go into settings or the snapshot.
#include "lib/fill.h"
#include "lib/identity.h"
#include "lib/json_text.h"
#include "lib/runtime.h"
#include "platform/credentials.h"
#include "provider_accounts/account_env.h"
#include "provider_accounts/commands.h"

namespace tandrel::provider_accounts {

namespace {

std::string entry_account(const Json& args) {
  return "provider-account:" + args.at("accountId").get<std::string>();
}

// An env object is text names to text values; the message names the first variable that is
// not text (names are not secret, values are never echoed). Names and values are held to the
// launcher's rules here, so that nothing is stored that a launch would refuse later.
Status check_env(const Json& env) {
  if (!env.is_object()) return fail("The provider account environment must be an object of text values");
  for (const auto& [name, value] : env.items()) {
    if (!value.is_string()) return fail(fill("The provider account environment value of {} must be text", name));
  }
  for (const auto& [name, value] : env.items()) {
    if (auto usable = check_launch_variable(name, value.get_ref<const std::string&>()); !usable) return usable;
  }
  return {};
}

// The stored object as it was read: an entry that is not an env object of text counts as
// nothing stored.
OrderedJson env_of_entry(const std::string& secret) {
  OrderedJson env = OrderedJson::object();
  const Json parsed = parse_json_or_discarded(secret);
  if (!parsed.is_object()) return env;
  for (const auto& [name, value] : parsed.items()) {
    if (!value.is_string()) return OrderedJson::object();
  }
  for (const auto& [name, value] : parsed.items()) env[name] = value.get<std::string>();
  return env;
}

}  // namespace

CommandResult store_provider_account_env(const CommandContext& ctx, const Json& args) {
  const Json& env = args.at("env");
  const std::string account = entry_account(args);
  if (env.is_null() || (env.is_object() && env.empty())) {
    auto removed = ctx.runtime.run_blocking(
        [&] { return system_credential_store().delete_secret(kAppIdentifier, account); });
    if (!removed) return fail(removed.error());
    return OrderedJson(nullptr);
  }
  if (auto ok = check_env(env); !ok) return fail(ok.error());
  const std::string secret = to_json_text(env);
  auto stored = ctx.runtime.run_blocking(
      [&] { return system_credential_store().store_secret(kAppIdentifier, account, secret); });
  if (!stored) return fail(stored.error());
  return OrderedJson(nullptr);
}

CommandResult read_provider_account_env(const CommandContext& ctx, const Json& args) {
  const std::string account = entry_account(args);
  auto secret = ctx.runtime.run_blocking(
      [&] { return system_credential_store().lookup_secret(kAppIdentifier, account); });
  // Only "no entry" is an empty answer: an unreachable or locked store must not look like an
  // account without values, or an agent would start without its keys and nobody would know.
  if (!secret) return fail(fill("Could not read the provider account environment: {}", secret.error()));
  if (!secret->has_value()) return OrderedJson::object();
  return env_of_entry(**secret);
}

}  // namespace tandrel::provider_accounts
