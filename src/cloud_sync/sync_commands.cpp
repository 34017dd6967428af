// The sync status, a pass on demand, the API key and its verification.
#include <asio/use_awaitable.hpp>

#include "cloud_sync/cloud_sync.h"
#include "cloud_sync/commands.h"
#include "cloud_sync/sql.h"
#include "db/db.h"
#include "db/workspace_setting.h"
#include "lib/http.h"
#include "lib/json_text.h"
#include "lib/runtime.h"
#include "lib/text.h"
#include "platform/credentials.h"

namespace tandrel::cloud_sync {

namespace {

constexpr const char* kKeyWithControlCharacters = "API key must not contain line breaks or other control characters";

// Maps an empty optional to JSON null and a present one to a JSON string.
OrderedJson text_or_null(const std::optional<std::string>& v) { return v ? OrderedJson(*v) : OrderedJson(nullptr); }

// A settings row read as text: only a JSON string counts.
Result<std::optional<std::string>> get_setting_string(const db::Pool& pool, const char* key) {
  auto text = db::read_setting_text(pool, key);
  if (!text) return fail(text.error());
  if (!*text) return std::optional<std::string>{};
  // An unparseable row or a JSON value that is not a string, such as a number, reads as no setting
  // rather than as an error.
  const Json value = parse_json_or_discarded(**text);
  if (!value.is_string()) return std::optional<std::string>{};
  return std::optional<std::string>{value.get<std::string>()};
}

OrderedJson api_key_status() {
  // A store that cannot be read shows as no key, here and in the pass and the check alike;
  // credential_store_status names the reason.
  const auto stored = env_api_key() ? Result<std::optional<std::string>>{} : keyring_api_key();
  // The environment variable wins: when it is set the keyring is not read at all and the source is
  // "env". Otherwise it is "keychain" only when a read succeeded and found a key; a failed read
  // gives "none".
  const char* source = env_api_key() ? "env" : (stored && *stored) ? "keychain" : "none";
  OrderedJson status = OrderedJson::object();
  status["configured"] = std::string(source) != "none";
  status["source"] = source;
  return status;
}

Result<OrderedJson> status_for_pool(const db::Pool& pool) {
  auto count = query_sql(pool, "SELECT COUNT(*) FROM outbox", {});
  if (!count) return fail(count.error());
  auto last_sync = get_setting_string(pool, "cloudSyncLastSyncAt");
  if (!last_sync) return fail(last_sync.error());
  auto last_error = get_setting_string(pool, "cloudSyncLastError");
  if (!last_error) return fail(last_error.error());
  const auto key = api_key_status();
  OrderedJson status = OrderedJson::object();
  // COUNT(*) yields exactly one row with one column; value_or("0") covers a NULL there, and
  // std::stoll turns the text into the number.
  status["pendingChanges"] = std::stoll((*count)[0][0].value_or("0"));
  status["lastSyncAt"] = text_or_null(*last_sync);
  status["lastError"] = text_or_null(*last_error);
  // Copied from api_key_status so that this reply and cloud_sync_api_key_status never disagree on
  // the key.
  status["configured"] = key["configured"];
  status["keySource"] = key["source"];
  return status;
}

// The answer to a key check: verified with the account's email and plan, or why not.
Result<OrderedJson> read_verify_reply(const http::Response& response) {
  OrderedJson result = OrderedJson::object();
  // An unsuccessful HTTP status is a normal answer with verified false, not a failure; the error
  // reads "HTTP " followed by http::status_text of the status.
  if (!response.success()) {
    result["verified"] = false;
    result["email"] = nullptr;
    result["plan"] = nullptr;
    result["error"] = "HTTP " + http::status_text(response.status);
    return result;
  }
  const Json body = parse_json_or_discarded(response.body);
  // A body that failed to parse is reported as "expected value"; any other non-object, such as an
  // array, is named through describe_json_value.
  if (!body.is_object()) {
    return fail("error decoding response body: " +
                (body.is_discarded() ? std::string("expected value")
                                     : "invalid type: " + describe_json_value(body) + ", expected struct VerifyMeResponse"));
  }
  auto email = optional_text_member(body, "email");
  if (!email) return fail("error decoding response body: " + email.error());
  auto plan = optional_text_member(body, "plan");
  if (!plan) return fail("error decoding response body: " + plan.error());
  result["verified"] = true;
  result["email"] = text_or_null(*email);
  result["plan"] = text_or_null(*plan);
  result["error"] = nullptr;
  return result;
}

}  // namespace

CommandResult cloud_sync_status(const CommandContext& ctx, const Json&) {
  auto pool = ctx.db.pool();
  if (!pool) return fail(pool.error());
  return status_for_pool(*pool);
}

asio::awaitable<CommandResult> cloud_sync_now(CommandContext ctx, Json) {
  auto pool = ctx.db.pool();
  if (!pool) co_return fail(pool.error());
  // The status is read after the pass, so pendingChanges reflects what the pass sent; a failed
  // pass answers only its error.
  if (auto ok = co_await sync_once(*pool); !ok) co_return fail(ok.error());
  co_return status_for_pool(*pool);
}

CommandResult cloud_sync_api_key_status(const CommandContext&, const Json&) { return api_key_status(); }

CommandResult credential_store_status(const CommandContext&, const Json&) {
  OrderedJson status = OrderedJson::object();
  const auto problem = key_store_problem();
  status["problem"] = text_or_null(problem);
  return status;
}

CommandResult set_cloud_sync_api_key(const CommandContext& ctx, const Json& args) {
  const std::string key(trim_space(args.at("apiKey").get_ref<const std::string&>()));
  // The trim comes first, so a key of only spaces is refused as missing.
  if (key.empty()) return fail("API key is required");
  if (http::has_control_characters(key)) return fail(kKeyWithControlCharacters);
  // The store call runs on a blocking worker. The reply still says "env" when the environment
  // variable is set, since that key outranks the stored one.
  auto stored = ctx.runtime.run_blocking([&] { return system_credential_store().store_secret(kKeyService, kKeyAccount, key); });
  if (!stored) return fail(stored.error());
  return api_key_status();
}

CommandResult delete_cloud_sync_api_key(const CommandContext& ctx, const Json&) {
  // As with storing, the reply after deleting still reports "env" while the environment variable
  // is set.
  auto deleted = ctx.runtime.run_blocking([] { return system_credential_store().delete_secret(kKeyService, kKeyAccount); });
  if (!deleted) return fail(deleted.error());
  return api_key_status();
}

asio::awaitable<CommandResult> verify_cloud_sync_api_key(CommandContext ctx, Json args) {
  std::optional<std::string> key;
  if (args.contains("apiKey")) {
    const auto trimmed = trim_space(args["apiKey"].get_ref<const std::string&>());
    // Control characters are refused even when the rest of the key trims to nothing.
    if (http::has_control_characters(trimmed)) co_return fail(kKeyWithControlCharacters);
    // A blank apiKey counts as absent and falls through to the stored key.
    if (!trimmed.empty()) key = std::string(trimmed);
  }
  if (!key) {  // never the environment variable
    // A store that cannot be read holds no key to check: the answer is the one for no key.
    if (auto stored = keyring_api_key(); stored) key = *stored;
  }
  if (!key) co_return fail("No API key set");
  auto pool = ctx.db.pool();
  if (!pool) co_return fail(pool.error());
  auto base = api_base(*pool);
  if (!base) co_return fail(base.error());

  http::Request request;
  // Trailing slashes are removed so that a base ending in "/" does not give a double slash before
  // the path.
  request.url = http::trim_trailing_slashes(*base) + "/v1/auth/me";
  request.headers.push_back({"Authorization", "Bearer " + *key, true});
  auto response = co_await http::send(std::move(request));
  // Transport and decode errors can echo the request, so the key is redacted from their text.
  if (!response) co_return fail(http::redact(response.error().message, {*key}));
  auto verified = read_verify_reply(*response);
  if (!verified) co_return fail(http::redact(verified.error(), {*key}));
  // The email and plan come from the server and are redacted too, in case they quote the key.
  for (const char* member : {"email", "plan"}) {
    auto& value = (*verified)[member];
    if (value.is_string()) value = http::redact(value.get<std::string>(), {*key});
  }
  co_return verified;
}

}  // namespace tandrel::cloud_sync
