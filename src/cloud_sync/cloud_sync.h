// Cloud sync: the workspace state written into tables and an outbox, pushed to the maker's
// service by a loop every 10 seconds, with the service's own changes applied back.
#pragma once

#include "lib/awaitable.h"
#include <optional>
#include <string>
#include <vector>

#include "db/pool.h"
#include "lib/json.h"
#include "lib/result.h"

namespace tandrel::cloud_sync {

inline constexpr const char* kKeyService = "dev.tandrel.app";
inline constexpr const char* kKeyAccount = "corvane-api-key";
// The maker's sync API (the front end's default for cloudSyncApiBase is the same address).
inline constexpr const char* kDefaultSyncApiBase = "https://sync.tandrel.dev";

struct OutboxRow {
  std::string id;
  std::optional<std::string> project_id;
  std::string entity_type;
  std::string entity_id;
  std::string op;
  std::string payload;
  std::int64_t attempts = 0;
};

struct RemoteChange {
  std::string entity_type;
  std::string entity_id;
  std::string op;
  Json payload;
};

// --- the workspace state and the outbox ---
// The saved `workspaceState` value parsed; nullopt when the row is missing.
Result<std::optional<Json>> workspace_state(const db::Pool& pool);
bool sync_enabled_for_project(const Json& snapshot, const std::string& project_id);
Status materialize_workspace_state(const db::Pool& pool);

// --- remote changes ---
Status apply_remote_changes(const db::Pool& pool, const std::string& project_id,
                            const std::vector<RemoteChange>& changes);
// Compares two times as instants when both are RFC 3339, else as text: <0, 0, >0.
int compare_times(const std::string& a, const std::string& b);

// --- the push ---
// What a pass noticed that is no failure of its own; filled only by a pass that ran for the
// caller (not one it joined).
struct PassNotes {
  bool ran = false;
  // Why the stored key could not be read; the pass then went on as without a key.
  std::optional<std::string> key_unreadable;
};
// One pass. Passes never overlap: a pass asked for while one runs waits for it to end, then
// runs. A pass stops at its first time-out, rescheduling the rows it did not get to.
asio::awaitable<Status> sync_once(db::Pool pool, PassNotes* notes = nullptr);
Status bump_outbox_attempt(const db::Pool& pool, const OutboxRow& row, const std::string& message);
Status set_json_setting(const db::Pool& pool, const std::string& key, const Json& value);
Result<std::string> api_base(const db::Pool& pool);
// A key as received, trimmed; nullopt when blank or holding a control character, which would
// split the request's header.
std::optional<std::string> usable_api_key(std::string_view raw);
// The stored key when usable; nullopt when nothing usable is stored. A store that cannot be
// read is an error: it is not the same as no key.
Result<std::optional<std::string>> keyring_api_key();
// Why a key saved here cannot be read, or why saving one will ask the user to unlock or create
// a keyring; none when the store answers freely or a key is found. Asks the user nothing.
std::optional<std::string> key_store_problem();
// CORVANE_API_KEY when set and usable.
std::optional<std::string> env_api_key();
// A text from or about the service with the key removed, cut to what a stored error keeps.
std::string stored_error_text(const std::string& text, const std::string& key);
// The delay before a row that failed after `attempts` earlier failures is tried again.
std::int64_t retry_delay_seconds(std::int64_t attempts);

}  // namespace tandrel::cloud_sync
