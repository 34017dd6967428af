// Password sign-in and sign-up: the session from the password exchange is traded at once for
// a desktop API key, which is stored and verified.
#include "auth/commands.h"
#include "auth/sign_in.h"
#include "db/db.h"
#include "lib/fill.h"
#include "lib/http.h"
#include "lib/json_text.h"
#include "lib/runtime.h"
#include "lib/text.h"

namespace tandrel::auth {

namespace {

// The service's own explanation of a refusal: `error` when present (even blank), else
// `message`; used only when not blank.
std::optional<std::string> refusal_text(const std::string& body) {
  const Json parsed = Json::parse(body, nullptr, false);
  if (!parsed.is_object()) return std::nullopt;
  auto error = optional_text_member(parsed, "error");
  auto message = optional_text_member(parsed, "message");
  if (!error || !message) return std::nullopt;  // not an ErrorResponse
  const std::optional<std::string>& taken = *error ? *error : *message;
  if (!taken || trim_space(*taken).empty()) return std::nullopt;
  return taken;
}

std::string reader_error(const std::string& body, const std::string& record, const Json& parsed) {
  if (parsed.is_discarded()) return body.empty() ? "EOF while parsing a value" : "expected value";
  return fill("invalid type: {}, expected struct {}", describe_json_value(parsed), record);
}

Result<std::string> mint_desktop_key(const std::string& base, const std::string& session_id) {
  http::Request request;
  request.method = "POST";
  request.url = base + "/v1/auth/keys";
  request.headers.push_back({"Authorization", "Session " + session_id, true});
  request.body = Json{{"label", "Tandrel Desktop"}}.dump();
  auto response = http::send(request);
  if (!response) return fail(response.error());
  if (!response->success()) {
    if (auto why = refusal_text(response->body)) return fail(*why);
    return fail("Could not create desktop API key: HTTP " + http::status_text(response->status));
  }
  const Json parsed = Json::parse(response->body, nullptr, false);
  if (!parsed.is_object()) return fail("Invalid API key response: " + reader_error(response->body, "ApiKeyResponse", parsed));
  auto api_key = optional_text_member(parsed, "apiKey");
  if (!api_key) return fail("Invalid API key response: " + api_key.error());
  auto raw_key = optional_text_member(parsed, "rawKey");
  if (!raw_key) return fail("Invalid API key response: " + raw_key.error());
  const std::optional<std::string>& taken = *api_key ? *api_key : *raw_key;
  if (!taken || trim_space(*taken).empty()) return fail("API key response did not include a key");
  return *taken;
}

}  // namespace

Result<DesktopAuthStatus> authenticate_with_password(const db::Pool& pool, Runtime& runtime, std::string_view mode,
                                                     std::string_view email_text, const std::string& password,
                                                     const std::optional<std::string>& name) {
  const std::string email = unicode_lower(trim_space(email_text));
  if (email.empty()) return fail("Email is required");
  if (count_code_points(password) < 8) return fail("Password must be at least 8 characters");
  auto base = api_base(pool);
  if (!base) return fail(base.error());
  const std::string root = http::trim_trailing_slashes(*base);

  Json body = {{"email", email}, {"password", password}};
  if (mode == "signup" && name) {
    const auto trimmed = trim_space(*name);
    if (!trimmed.empty()) body["name"] = std::string(trimmed);
  }
  http::Request request;
  request.method = "POST";
  request.url = root + "/v1/auth/" + std::string(mode);
  request.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);
  auto response = http::send(request);
  if (!response) return fail(response.error());
  if (!response->success()) {
    if (auto why = refusal_text(response->body)) return fail(*why);
    return fail("Authentication failed: HTTP " + http::status_text(response->status));
  }

  const Json parsed = Json::parse(response->body, nullptr, false);
  if (!parsed.is_object()) {
    return fail("Invalid authentication response: " + reader_error(response->body, "AuthResponse", parsed));
  }
  auto session = optional_text_member(parsed, "sessionId");
  if (!session) return fail("Invalid authentication response: " + session.error());
  auto onboarding = optional_bool_member(parsed, "onboardingRequired");
  if (!onboarding) return fail("Invalid authentication response: " + onboarding.error());
  std::optional<std::string> user_email;
  if (auto user = parsed.find("user"); user != parsed.end() && !user->is_null()) {
    if (!user->is_object()) {
      return fail("Invalid authentication response: " +
                  fill("invalid type: {}, expected struct AuthUser", describe_json_value(*user)));
    }
    auto id = optional_text_member(*user, "id");
    if (!id) return fail("Invalid authentication response: " + id.error());
    if (!*id) return fail("Invalid authentication response: missing field `id`");
    for (const char* key : {"orgId", "name"}) {
      if (auto m = optional_text_member(*user, key); !m) return fail("Invalid authentication response: " + m.error());
    }
    if (auto m = optional_bool_member(*user, "onboardingRequired"); !m) {
      return fail("Invalid authentication response: " + m.error());
    }
    auto e = optional_text_member(*user, "email");
    if (!e) return fail("Invalid authentication response: " + e.error());
    user_email = *e;
  }
  if (!*session || trim_space(**session).empty()) return fail("Authentication response did not include a session");

  auto key = mint_desktop_key(root, **session);
  if (!key) return fail(key.error());
  if (auto saved = save_api_key(runtime, *key); !saved) return fail(saved.error());
  auto status = verify_api_key(pool, *key);
  if (!status) return fail(status.error());
  if (!status->email && user_email) status->email = user_email;
  if (onboarding->value_or(false)) status->onboarding_required = true;
  return *status;
}

CommandResult corvane_login(const CommandContext& ctx, const Json& args) {
  auto pool = ctx.db.pool();
  if (!pool) return fail(pool.error());
  auto status = authenticate_with_password(*pool, ctx.runtime, "login", args.at("email").get<std::string>(),
                                           args.at("password").get<std::string>(), std::nullopt);
  if (!status) return fail(status.error());
  return to_json(*status);
}

CommandResult corvane_signup(const CommandContext& ctx, const Json& args) {
  auto pool = ctx.db.pool();
  if (!pool) return fail(pool.error());
  std::optional<std::string> name;
  if (args.contains("name")) name = args["name"].get<std::string>();
  auto status = authenticate_with_password(*pool, ctx.runtime, "signup", args.at("email").get<std::string>(),
                                           args.at("password").get<std::string>(), name);
  if (!status) return fail(status.error());
  return to_json(*status);
}

}  // namespace tandrel::auth
