// A provider account's environment values in the credential store: one entry per account,
// holding the compact JSON of the env object. They never go into settings or the snapshot.
#include "lib/fill.h"
#include "lib/identity.h"
#include "lib/json_text.h"
#include "lib/runtime.h"
#include "platform/credentials.h"
#include "provider_accounts/commands.h"

namespace tandrel::provider_accounts {

namespace {

std::string entry_account(const Json& args) {
  return "provider-account:" + args.at("accountId").get<std::string>();
}

// An env object is text names to text values; the message names the first variable that is
// not text (names are not secret, values are never echoed).
Status check_env(const Json& env) {
  if (!env.is_object()) return fail("The provider account environment must be an object of text values");
  for (const auto& [name, value] : env.items()) {
    if (!value.is_string()) return fail(fill("The provider account environment value of {} must be text", name));
  }
  return {};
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
      [&] { return system_credential_store().read_secret(kAppIdentifier, account); });
  OrderedJson env = OrderedJson::object();
  // Nothing stored, an unreachable store and an entry that is not an env object all read as {}.
  if (!secret || !secret->has_value()) return env;
  const Json parsed = Json::parse(**secret, nullptr, false);
  if (parsed.is_discarded() || !check_env(parsed)) return env;
  for (const auto& [name, value] : parsed.items()) env[name] = value.get<std::string>();
  return env;
}

}  // namespace tandrel::provider_accounts
