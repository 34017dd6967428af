// The desktop API key that ties the application to the maker's cloud service: where it lives,
// which key is in force, the account API base, and verification of a key.
#pragma once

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

// CORVANE_API_KEY trimmed when not blank, else the stored secret trimmed when not blank.
std::optional<std::string> saved_api_key();
// Stores the trimmed key on the blocking pool, replacing an earlier one.
Status save_api_key(Runtime& runtime, std::string_view key);
// Deletes the stored key; nothing stored counts as deleted.
Status delete_saved_api_key();

// CORVANE_API_BASE, then CORVANEMCP_API_URL, then settings.cloudSyncApiBase, then the default.
Result<std::string> api_base(const db::Pool& pool);

// GET {base}/v1/auth/me with the key as a bearer token.
Result<DesktopAuthStatus> verify_api_key(const db::Pool& pool, std::string_view key);

// Decodes a reply body as the named record, failing with the client's decoding text.
std::string decode_error_text(const std::string& why);

}  // namespace tandrel::auth
