// Password sign-in and sign-up: the session from the password exchange is traded at once for
// a desktop API key, which is stored and verified.
#include <asio/use_awaitable.hpp>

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
  // A body that is not JSON parses to a discarded value, which is not an object, so no text is
  // returned and the caller falls back to the HTTP status.
  const Json parsed = parse_json_or_discarded(body);
  if (!parsed.is_object()) return std::nullopt;
  auto error = optional_text_member(parsed, "error");
  auto message = optional_text_member(parsed, "message");
  if (!error || !message) return std::nullopt;  // not an ErrorResponse
  // A present `error` wins even when blank: for {"error":"","message":"Bad password"} the blank
  // error is taken, fails the check below, and the caller reports the HTTP status instead of the
  // message.
  const std::optional<std::string>& taken = *error ? *error : *message;
  if (!taken || trim_space(*taken).empty()) return std::nullopt;
  return taken;
}

// An empty body reads as end of input and other unparsable text as a missing value; a parsed
// non-object names its JSON type and the record that was expected.
std::string reader_error(const std::string& body, const std::string& record, const Json& parsed) {
  if (parsed.is_discarded()) return body.empty() ? "EOF while parsing a value" : "expected value";
  return fill("invalid type: {}, expected struct {}", describe_json_value(parsed), record);
}

// The new key from a /v1/auth/keys reply, trimmed as it will be stored.
Result<std::string> read_key_reply(const http::Response& response) {
  if (!response.success()) {
    if (auto why = refusal_text(response.body)) return fail(*why);
    return fail("Could not create desktop API key: HTTP " + http::status_text(response.status));
  }
  const Json parsed = parse_json_or_discarded(response.body);
  if (!parsed.is_object()) return fail("Invalid API key response: " + reader_error(response.body, "ApiKeyResponse", parsed));
  auto api_key = optional_text_member(parsed, "apiKey");
  if (!api_key) return fail("Invalid API key response: " + api_key.error());
  auto raw_key = optional_text_member(parsed, "rawKey");
  if (!raw_key) return fail("Invalid API key response: " + raw_key.error());
  // apiKey, when present even if blank, wins over rawKey; a taken value that usable_credential
  // rejects ends in the missing-key error rather than falling back to rawKey.
  const std::optional<std::string>& taken = *api_key ? *api_key : *raw_key;
  auto key = taken ? usable_credential(*taken) : std::nullopt;
  if (!key) return fail("API key response did not include a key");
  return *key;
}

asio::awaitable<Result<std::string>> mint_desktop_key(std::string base, std::string session_id) {
  http::Request request;
  request.method = "POST";
  request.url = base + "/v1/auth/keys";
  // The fresh session id authorises the key request; the caller removes it from any error it
  // shows.
  request.headers.push_back({"Authorization", "Session " + session_id, true});
  request.body = Json{{"label", "Tandrel Desktop"}}.dump();
  auto response = co_await http::send(std::move(request));
  if (!response) co_return fail(response.error().message);
  co_return read_key_reply(*response);
}

// What a sign-in reply yields: the usable session id, the user's email when the reply names one,
// and the top-level onboarding flag.
struct Session {
  std::string id;
  std::optional<std::string> user_email;
  bool onboarding_required = false;
};

// The session of a /v1/auth/login or /v1/auth/signup reply.
Result<Session> read_session_reply(const http::Response& reply) {
  if (!reply.success()) {
    if (auto why = refusal_text(reply.body)) return fail(*why);
    return fail("Authentication failed: HTTP " + http::status_text(reply.status));
  }

  const Json parsed = parse_json_or_discarded(reply.body);
  if (!parsed.is_object()) {
    return fail("Invalid authentication response: " + reader_error(reply.body, "AuthResponse", parsed));
  }
  // A member that its reader cannot take fails the reply with that reader's message; an absent
  // sessionId is reported only at the end.
  auto session = optional_text_member(parsed, "sessionId");
  if (!session) return fail("Invalid authentication response: " + session.error());
  auto onboarding = optional_bool_member(parsed, "onboardingRequired");
  if (!onboarding) return fail("Invalid authentication response: " + onboarding.error());
  std::optional<std::string> user_email;
  // A null user counts as absent; a present user must be an object with a text id, and its orgId,
  // name, onboardingRequired and email are type-checked although only email is kept.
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
  // The session is checked last, so a malformed user object is reported ahead of a missing
  // session.
  auto id = *session ? usable_credential(**session) : std::nullopt;
  if (!id) return fail("Authentication response did not include a session");
  // Only the top-level onboardingRequired counts, absent reading as false; the user's own flag is
  // ignored.
  return Session{*id, user_email, onboarding->value_or(false)};
}

}  // namespace

asio::awaitable<Result<DesktopAuthStatus>> authenticate_with_password(db::Pool pool, Runtime& runtime,
                                                                      std::string mode, std::string email_text,
                                                                      std::string password,
                                                                      std::optional<std::string> name) {
  const std::string email = unicode_lower(trim_space(email_text));
  if (email.empty()) co_return fail("Email is required");
  // Length counts code points, not bytes: "ééééééé" is 14 bytes but 7 code points and is refused.
  if (count_code_points(password) < 8) co_return fail("Password must be at least 8 characters");
  auto base = api_base(pool);
  if (!base) co_return fail(base.error());
  // Trailing slashes are dropped so a base ending in slashes still gives one slash before
  // /v1/auth/.
  const std::string root = http::trim_trailing_slashes(*base);

  Json body = {{"email", email}, {"password", password}};
  // Only sign-up sends a name, trimmed; a blank one is left out rather than sent empty.
  if (mode == "signup" && name) {
    const auto trimmed = trim_space(*name);
    if (!trimmed.empty()) body["name"] = std::string(trimmed);
  }
  http::Request request;
  request.method = "POST";
  request.url = root + "/v1/auth/" + mode;
  // Dumped with ensure_ascii off and the replace handler, so invalid UTF-8 in the email or
  // password becomes U+FFFD instead of making dump throw.
  request.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);
  auto response = co_await http::send(std::move(request));
  if (!response) co_return fail(response.error().message);
  auto session = read_session_reply(*response);
  // The password is redacted from whatever the service's reply put into the error.
  if (!session) co_return fail(http::redact(session.error(), {password}));

  // Whatever the service says back is shown to the user: none of the credentials of this
  // exchange may appear in it.
  auto key = co_await mint_desktop_key(root, session->id);
  if (!key) co_return fail(http::redact(key.error(), {password, session->id}));
  // The key is stored before it is verified; a storage failure ends the sign-in unverified.
  if (auto saved = save_api_key(runtime, *key); !saved) co_return fail(saved.error());
  // The key verified is the one stored, so the answer says whether the stored key works.
  auto status = co_await verify_api_key(pool, *key);
  if (!status) co_return fail(http::redact(status.error(), {password, session->id}));
  if (!status->email && session->user_email) status->email = session->user_email;
  // The session can only raise the onboarding flag, never clear one the verification set.
  if (session->onboarding_required) status->onboarding_required = true;
  co_return *status;
}

asio::awaitable<CommandResult> corvane_login(CommandContext ctx, Json args) {
  auto pool = ctx.db.pool();
  if (!pool) co_return fail(pool.error());
  // args.at and get<std::string> throw when email or password is missing or not a string; login
  // never sends a name.
  auto status = co_await authenticate_with_password(*pool, ctx.runtime, "login", args.at("email").get<std::string>(),
                                                    args.at("password").get<std::string>(), std::nullopt);
  if (!status) co_return fail(status.error());
  co_return to_json(*status);
}

asio::awaitable<CommandResult> corvane_signup(CommandContext ctx, Json args) {
  auto pool = ctx.db.pool();
  if (!pool) co_return fail(pool.error());
  std::optional<std::string> name;
  // contains keeps the operator[] lookup from inserting; a present name that is not a string
  // throws in get.
  if (args.contains("name")) name = args["name"].get<std::string>();
  auto status = co_await authenticate_with_password(*pool, ctx.runtime, "signup", args.at("email").get<std::string>(),
                                                    args.at("password").get<std::string>(), name);
  if (!status) co_return fail(status.error());
  co_return to_json(*status);
}

}  // namespace tandrel::auth
