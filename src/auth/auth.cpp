/*
 * Works out which desktop API key is in force and checks it against the account service. The key
 * is taken from the CORVANE_API_KEY variable first and the system credential store second; each is
 * trimmed and refused if it holds a control character. The service base comes from two environment
 * variables, then the workspace setting, then a built-in default. verify_api_key ties these
 * together: it resolves the base, sends the key as a bearer token to /v1/auth/me, decodes the
 * reply with read_me_reply, and strips the key from every text it returns. to_json turns the
 * resulting status into the ordered object that corvane_auth_status answers with.
 */
#include "auth/auth.h"

#include <asio/use_awaitable.hpp>
#include <cstdlib>

#include "db/workspace_setting.h"
#include "lib/fill.h"
#include "lib/http.h"
#include "lib/json_text.h"
#include "lib/runtime.h"
#include "lib/text.h"
#include "lib/utf8.h"
#include "platform/credentials.h"

namespace tandrel::auth {

namespace {

// Maps an absent value to JSON null, so each field that to_json writes is always present in the
// object, as null rather than missing.
OrderedJson optional_text(const std::optional<std::string>& value) {
  return value ? OrderedJson(*value) : OrderedJson(nullptr);
}

// Trims with trim_space and treats an all-space result as nothing, so "   " gives nullopt and "
// abc " gives "abc".
std::optional<std::string> non_blank_trimmed(std::string_view text) {
  const auto trimmed = trim_space(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Members stay nullopt when the reply leaves them out, so read_me_reply can tell "not sent" apart
// from an empty text or false and fall back to the top-level fields.
struct AuthUser {
  std::optional<std::string> email;
  std::optional<std::string> name;
  std::optional<bool> onboarding_required;
};

// The account record; `id` is required whenever the object is there.
Result<std::optional<AuthUser>> read_user(const Json& body) {
  auto it = body.find("user");
  // A missing or null user is not an error: the empty optional makes read_me_reply use only the
  // top-level email, name and onboarding fields.
  if (it == body.end() || it->is_null()) return std::optional<AuthUser>{};
  if (!it->is_object()) return fail(fill("invalid type: {}, expected struct AuthUser", describe_json_value(*it)));
  const Json& user = *it;
  auto id = optional_text_member(user, "id");
  if (!id) return fail(id.error());
  // The id is only checked for presence and is not kept; orgId below is read only so that a wrong
  // type fails the decode.
  if (!*id) return fail("missing field `id`");
  auto org = optional_text_member(user, "orgId");
  if (!org) return fail(org.error());
  AuthUser out;
  auto email = optional_text_member(user, "email");
  if (!email) return fail(email.error());
  auto name = optional_text_member(user, "name");
  if (!name) return fail(name.error());
  auto onboarding = optional_bool_member(user, "onboardingRequired");
  if (!onboarding) return fail(onboarding.error());
  out.email = *email;
  out.name = *name;
  out.onboarding_required = *onboarding;
  return std::optional<AuthUser>{out};
}

}  // namespace

OrderedJson to_json(const DesktopAuthStatus& status) {
  OrderedJson j = OrderedJson::object();
  j["authenticated"] = status.authenticated;
  j["email"] = optional_text(status.email);
  j["name"] = optional_text(status.name);
  j["plan"] = optional_text(status.plan);
  j["onboardingRequired"] = status.onboarding_required;
  j["error"] = optional_text(status.error);
  return j;
}

DesktopAuthStatus signed_out(std::optional<std::string> error) {
  DesktopAuthStatus status;
  status.error = std::move(error);
  return status;
}

// An unset variable and one that is not valid UTF-8 both give nullopt; an empty value is returned
// as it stands.
std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

// The control-character check runs after trimming, so "key\n" loses its newline and is accepted,
// while "ab\ncd" is refused.
std::optional<std::string> usable_credential(std::string_view raw) {
  auto trimmed = non_blank_trimmed(raw);
  if (!trimmed || http::has_control_characters(*trimmed)) return std::nullopt;
  return trimmed;
}

Result<std::optional<std::string>> saved_api_key() {
  // A variable that holds a control character counts as no variable, as a blank one does; it is
  // named only when no stored key takes its place.
  std::optional<std::string> refused;
  // A blank variable falls through silently to the store. A non-blank one that fails is only
  // remembered, because a usable stored key still wins over it.
  if (auto from_env = env_text("CORVANE_API_KEY"); from_env && non_blank_trimmed(*from_env)) {
    if (auto key = usable_credential(*from_env)) return key;
    refused = "CORVANE_API_KEY holds a line break or another control character and is ignored";
  }
  auto stored = system_credential_store().lookup_secret(kKeyService, kKeyAccount);
  if (!stored) return fail("Could not read the saved API key: " + stored.error());
  // A stored key that is present but unusable fails at once, and its message takes precedence over
  // the refused variable's message.
  if (*stored && non_blank_trimmed(**stored)) {
    if (auto key = usable_credential(**stored)) return key;
    return fail("The saved API key holds a line break or another control character. Please sign in again.");
  }
  if (refused) return fail(*refused);
  return std::optional<std::string>{};
}

Status save_api_key(Runtime& runtime, const std::string& key) {
  auto saved = runtime.run_blocking([&] { return system_credential_store().store_secret(kKeyService, kKeyAccount, key); });
  if (!saved) return fail(saved.error());
  return {};
}

Status delete_saved_api_key() { return system_credential_store().delete_secret(kKeyService, kKeyAccount); }

Result<std::string> api_base(const db::Pool& pool) {
  // A blank CORVANE_API_BASE skips CORVANEMCP_API_URL as well and goes to the settings.
  if (auto base = env_text("CORVANE_API_BASE")) {
    if (auto trimmed = non_blank_trimmed(*base)) return *trimmed;
  } else if (auto mcp = env_text("CORVANEMCP_API_URL")) {
    if (auto trimmed = non_blank_trimmed(*mcp)) return *trimmed;
  }
  // A database error here fails the whole lookup instead of falling back to the default base.
  auto setting = db::workspace_setting_text(pool, "cloudSyncApiBase");
  if (!setting) return fail(setting.error());
  if (*setting) return **setting;
  return std::string(kDefaultAccountApiBase);
}

std::string decode_error_text(const std::string& why) { return "error decoding response body: " + why; }

namespace {

// The account record of a /v1/auth/me reply; a refusal is a signed-out status.
Result<DesktopAuthStatus> read_me_reply(const http::Response& reply) {
  // A non-success status is returned as a signed-out status, not as a failure, so callers can tell
  // a refused key apart from transport or decoding errors.
  if (!reply.success()) {
    return signed_out("HTTP " + http::status_text(reply.status));
  }
  const Json body = parse_json_or_discarded(reply.body);
  if (body.is_discarded()) return fail(decode_error_text("expected value"));
  if (!body.is_object()) return fail(decode_error_text(fill("invalid type: {}, expected struct MeResponse",
                                                            describe_json_value(body))));
  auto user = read_user(body);
  if (!user) return fail(decode_error_text(user.error()));
  auto email = optional_text_member(body, "email");
  auto name = optional_text_member(body, "name");
  auto plan = optional_text_member(body, "plan");
  auto onboarding = optional_bool_member(body, "onboardingRequired");
  // Errors are checked in the order email, name, plan, then onboarding, and only the first one
  // found is reported.
  for (const auto* failed : {email.has_value() ? nullptr : &email.error(), name.has_value() ? nullptr : &name.error(),
                             plan.has_value() ? nullptr : &plan.error()}) {
    if (failed) return fail(decode_error_text(*failed));
  }
  if (!onboarding) return fail(decode_error_text(onboarding.error()));

  DesktopAuthStatus status;
  status.authenticated = true;
  // Values inside user win over the top-level ones. For example, user.email "a@x" with top-level
  // email "b@x" gives "a@x"; a user without an email gives "b@x".
  status.email = (*user && (*user)->email) ? (*user)->email : *email;
  status.name = (*user && (*user)->name) ? (*user)->name : *name;
  status.plan = *plan;
  if (*user && (*user)->onboarding_required) {
    status.onboarding_required = *(*user)->onboarding_required;
  } else {
    // When neither place sends onboardingRequired, it counts as false.
    status.onboarding_required = onboarding->value_or(false);
  }
  return status;
}

}  // namespace

asio::awaitable<Result<DesktopAuthStatus>> verify_api_key(db::Pool pool, std::string key) {
  auto base = api_base(pool);
  if (!base) co_return fail(base.error());
  http::Request request;
  request.url = http::trim_trailing_slashes(*base) + "/v1/auth/me";
  request.headers.push_back({"Authorization", "Bearer " + key, true});
  auto response = co_await http::send(std::move(request));
  // Transport and decoding errors may echo request text, so the key is redacted from them before
  // they go back to the caller.
  if (!response) co_return fail(http::redact(response.error().message, {key}));
  auto status = read_me_reply(*response);
  if (!status) co_return fail(http::redact(status.error(), {key}));
  // The texts that came from the service, including the signed-out "HTTP …" error, are redacted
  // the same way before the status is returned.
  for (auto* text : {&status->email, &status->name, &status->plan, &status->error}) {
    if (*text) **text = http::redact(**text, {key});
  }
  co_return status;
}

}  // namespace tandrel::auth
