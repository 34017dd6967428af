// The desktop API key that ties the application to the maker's cloud service: where it lives,
// which key is in force, the account API base, and verification of a key.
#pragma once

#include "lib/awaitable.h"
#include <optional>
#include <string>

#include "db/pool.h"
#include "lib/json.h"
#include "lib/result.h"

namespace tandrel {
class Runtime;
}

namespace tandrel::auth {

inline constexpr const char* kKeyService = "dev.tandrel.app";
inline constexpr const char* kKeyAccount = "corvane-api-key";
// The maker's account API, used when neither the environment nor the settings name one.
inline constexpr const char* kDefaultAccountApiBase = "https://api.tandrel.dev";
// The maker's sign-in web front door.
inline constexpr const char* kDefaultWebBase = "https://tandrel.dev";

struct DesktopAuthStatus {
  bool authenticated = false;
  std::optional<std::string> email;
  std::optional<std::string> name;
  std::optional<std::string> plan;
  bool onboarding_required = false;
  std::optional<std::string> error;
};

OrderedJson to_json(const DesktopAuthStatus& status);
DesktopAuthStatus signed_out(std::optional<std::string> error = std::nullopt);

// An environment variable that is present and valid UTF-8.
std::optional<std::string> env_text(const char* name);

// A key or session id as received, trimmed; nullopt when blank or when it holds a control
// character (it could not travel in a header, and a cut-off copy must never pass for it).
std::optional<std::string> usable_credential(std::string_view raw);

// The key in force: CORVANE_API_KEY when usable, else the stored secret when usable; nullopt
// when neither is. The error explains a key that is there but cannot be used, or a store that
// cannot be read, for the account view.
Result<std::optional<std::string>> saved_api_key();
// Stores the key on the blocking pool, replacing an earlier one. The key must be usable.
Status save_api_key(Runtime& runtime, const std::string& key);
// Deletes the stored key; nothing stored counts as deleted.
Status delete_saved_api_key();

// CORVANE_API_BASE, then CORVANEMCP_API_URL, then settings.cloudSyncApiBase, then the default.
Result<std::string> api_base(const db::Pool& pool);

// GET {base}/v1/auth/me with the key as a bearer token. Texts from the service have the key
// removed.
asio::awaitable<Result<DesktopAuthStatus>> verify_api_key(db::Pool pool, std::string key);

// Decodes a reply body as the named record, failing with the client's decoding text.
std::string decode_error_text(const std::string& why);

}  // namespace tandrel::auth
