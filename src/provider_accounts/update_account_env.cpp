// Changing a provider account's stored environment without the page ever holding the values it
// keeps: the page names the variables whose stored values stay and sends only the values the
// user typed, and the merge happens here, beside the credential store.
#include "lib/fill.h"
#include "lib/identity.h"
#include "lib/json_text.h"
#include "lib/runtime.h"
#include "platform/credentials.h"
#include "provider_accounts/commands.h"

namespace tandrel::provider_accounts {

namespace {

constexpr const char* kUnreadable =
    "The stored values of this provider account could not be read, so they were left as they are: enter every value "
    "again to replace them";

Result<Json> typed_values(const Json& set) {
  if (set.is_null()) return Json::object();
  if (!set.is_object()) return fail("The provider account environment must be an object of text values");
  for (const auto& [name, value] : set.items()) {
    if (!value.is_string()) return fail(fill("The provider account environment value of {} must be text", name));
  }
  return set;
}

Result<std::vector<std::string>> kept_names(const Json& keep) {
  std::vector<std::string> names;
  if (keep.is_null()) return names;
  if (!keep.is_array()) return fail("The kept provider account variables must be a list of names");
  for (const auto& name : keep) {
    if (!name.is_string()) return fail("The kept provider account variables must be a list of names");
    names.push_back(name.get<std::string>());
  }
  return names;
}

}  // namespace

CommandResult update_provider_account_env(const CommandContext& ctx, const Json& args) {
  const std::string account = "provider-account:" + args.at("accountId").get<std::string>();
  auto set = typed_values(args.at("set"));
  if (!set) return fail(std::move(set.error()));
  auto keep = kept_names(args.at("keep"));
  if (!keep) return fail(std::move(keep.error()));

  Json merged = Json::object();
  if (!keep->empty()) {
    auto secret = ctx.runtime.run_blocking(
        [&] { return system_credential_store().read_secret(kAppIdentifier, account); });
    // A kept name means a value is stored: reading nothing then is a store that failed to
    // answer, and writing the typed values alone would drop the kept ones for good.
    if (!secret || !secret->has_value()) return fail(kUnreadable);
    const Json stored = parse_json_or_discarded(**secret);
    if (stored.is_discarded() || !stored.is_object()) return fail(kUnreadable);
    for (const auto& name : *keep) {
      auto it = stored.find(name);
      if (it != stored.end() && it->is_string()) merged[name] = *it;
    }
  }
  for (const auto& [name, value] : set->items()) merged[name] = value;

  if (merged.empty()) {
    auto removed = ctx.runtime.run_blocking(
        [&] { return system_credential_store().delete_secret(kAppIdentifier, account); });
    if (!removed) return fail(removed.error());
    return OrderedJson(nullptr);
  }
  const std::string secret = to_json_text(merged);
  auto stored = ctx.runtime.run_blocking(
      [&] { return system_credential_store().store_secret(kAppIdentifier, account, secret); });
  if (!stored) return fail(stored.error());
  return OrderedJson(nullptr);
}

}  // namespace tandrel::provider_accounts
