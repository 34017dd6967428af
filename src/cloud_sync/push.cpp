// One sync pass: materialise, then send every due outbox row to its project's sync endpoint,
// one request at a time, recording what the service accepted or why it did not.
#include <curl/curl.h>

#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>

#include "cloud_sync/cloud_sync.h"
#include "cloud_sync/sql.h"
#include "db/record_values.h"
#include "lib/json_text.h"
#include "lib/fill.h"
#include "lib/http.h"
#include "lib/runtime.h"
#include "lib/text.h"
#include "lib/utf8.h"
#include "platform/credentials.h"

namespace tandrel::cloud_sync {

namespace {

constexpr int kRowsPerPass = 50;
constexpr std::int64_t kBaseDelaySeconds = 10;
constexpr std::int64_t kMaxDoublings = 12;
constexpr std::int64_t kMaxDelaySeconds = 86400;
// A refusal's body is kept for the user and served to every agent through the stored setting;
// an error page can be megabytes, and this is more than enough to tell what went wrong.
constexpr std::size_t kStoredErrorBytes = 2048;

std::optional<std::string> non_blank_trimmed(std::string_view text) {
  const auto trimmed = trim_space(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::string path_segment(const std::string& id) {
  char* escaped = curl_easy_escape(nullptr, id.c_str(), static_cast<int>(id.size()));
  std::string out = escaped ? escaped : id;
  curl_free(escaped);
  return out;
}

struct SyncResponse {
  std::optional<std::string> remote_id;
  std::optional<std::string> cursor;
  std::vector<RemoteChange> changes;
};

std::optional<std::string> optional_string(const Json& body, const char* key, bool& malformed) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) {
    malformed = true;
    return std::nullopt;
  }
  return it->get<std::string>();
}

// The reply of an accepted push; nullopt when the body is not a SyncResponse at all.
std::optional<SyncResponse> read_sync_response(const std::string& body) {
  const Json parsed = parse_json_or_discarded(body);
  if (!parsed.is_object()) return std::nullopt;
  bool malformed = false;
  const auto project_id = optional_string(parsed, "projectId", malformed);
  const auto remote_id = optional_string(parsed, "remoteId", malformed);
  SyncResponse reply;
  reply.cursor = optional_string(parsed, "cursor", malformed);
  reply.remote_id = remote_id ? remote_id : project_id;
  if (auto changes = parsed.find("changes"); changes != parsed.end()) {
    if (!changes->is_array()) return std::nullopt;
    for (const auto& c : *changes) {
      if (!c.is_object()) return std::nullopt;
      auto type = c.find("entityType"), id = c.find("entityId"), op = c.find("op"), payload = c.find("payload");
      if (type == c.end() || id == c.end() || op == c.end() || payload == c.end()) return std::nullopt;
      if (!type->is_string() || !id->is_string() || !op->is_string()) return std::nullopt;
      reply.changes.push_back({type->get<std::string>(), id->get<std::string>(), op->get<std::string>(), *payload});
    }
  }
  if (malformed) return std::nullopt;
  return reply;
}

Result<std::vector<OutboxRow>> pending_outbox_rows(const db::Pool& pool) {
  auto rows = query_sql(pool,
                        "SELECT id, project_id, entity_type, entity_id, op, payload, attempts FROM outbox "
                        "WHERE next_attempt_at IS NULL OR next_attempt_at <= ?1 ORDER BY created_at ASC, rowid ASC "
                        "LIMIT " + std::to_string(kRowsPerPass),
                        {db::rfc3339_now()});
  if (!rows) return fail(rows.error());
  std::vector<OutboxRow> out;
  for (const auto& r : *rows) {
    OutboxRow row;
    row.id = r[0].value_or("");
    row.project_id = r[1];
    row.entity_type = r[2].value_or("");
    row.entity_id = r[3].value_or("");
    row.op = r[4].value_or("");
    row.payload = r[5].value_or("");
    row.attempts = r[6] ? std::stoll(*r[6]) : 0;
    out.push_back(std::move(row));
  }
  return out;
}

Status mark_outbox_applied(const db::Pool& pool, const OutboxRow& row) {
  if (auto ok = run_sql(pool, "DELETE FROM outbox WHERE id = ?1", {row.id}); !ok) return ok;
  return set_json_setting(pool, "cloudSyncLastError", nullptr);
}

Status record_sync_response(const db::Pool& pool, const std::string& project_id, const SyncResponse& reply) {
  if (reply.remote_id) {
    if (auto ok = run_sql(pool, "UPDATE projects SET remote_id = ?1 WHERE id = ?2", {*reply.remote_id, project_id}); !ok) {
      return ok;
    }
  }
  if (reply.cursor) {
    if (auto ok = run_sql(pool, "UPDATE projects SET sync_cursor = ?1 WHERE id = ?2", {*reply.cursor, project_id}); !ok) {
      return ok;
    }
    if (auto ok = set_json_setting(pool, "cloudSyncLastSyncAt", *reply.cursor); !ok) return ok;
  }
  return apply_remote_changes(pool, project_id, reply.changes);
}

// Passes run one at a time: two at once send the same rows twice and race to record the
// service's replies. A pass asked for while one runs is run once that one ends, and every
// further request meanwhile joins that next pass and gets its result, so a burst of requests
// costs at most two passes. There is one outbox per process, so there is one gate.
class PassGate {
 public:
  // nullopt when the caller is to run its pass now; else the result of the pass it joined.
  asio::awaitable<std::optional<Status>> enter() {
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::optional<Status>)>(
        [this](auto handler) {
          Resume resume = [handler = std::move(handler)](std::optional<Status> outcome) mutable {
            auto executor = asio::get_associated_executor(handler);
            asio::post(executor, [handler = std::move(handler), outcome = std::move(outcome)]() mutable {
              std::move(handler)(std::move(outcome));
            });
          };
          std::unique_lock lock(mutex_);
          if (!busy_) {
            busy_ = true;
            lock.unlock();
            resume(std::nullopt);
          } else if (!next_runner_) {
            next_runner_ = std::move(resume);
          } else {
            next_joiners_.push_back(std::move(resume));
          }
        },
        asio::use_awaitable);
  }

  // Ends the caller's pass: its result goes to those who joined it, and the next pass starts.
  void leave(const Status& result) {
    std::vector<Resume> joined;
    std::optional<Resume> runner;
    {
      std::lock_guard lock(mutex_);
      joined.swap(joiners_);
      if (next_runner_) {
        runner = std::move(next_runner_);
        next_runner_.reset();
        joiners_.swap(next_joiners_);
      } else {
        busy_ = false;
      }
    }
    for (auto& resume : joined) resume(result);
    if (runner) (*runner)(std::nullopt);
  }

 private:
  using Resume = std::move_only_function<void(std::optional<Status>)>;
  std::mutex mutex_;
  bool busy_ = false;
  std::vector<Resume> joiners_;  // waiting for the running pass's result
  std::optional<Resume> next_runner_;
  std::vector<Resume> next_joiners_;
};

PassGate& pass_gate() {
  static PassGate gate;
  return gate;
}

asio::awaitable<Status> run_pass(db::Pool pool, PassNotes* notes);

}  // namespace

std::optional<std::string> usable_api_key(std::string_view raw) {
  auto key = non_blank_trimmed(raw);
  if (!key || http::has_control_characters(*key)) return std::nullopt;
  return key;
}

std::optional<std::string> env_api_key() {
  const char* value = std::getenv("CORVANE_API_KEY");
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return usable_api_key(value);
}

Result<std::optional<std::string>> keyring_api_key() {
  auto stored = system_credential_store().lookup_secret(kKeyService, kKeyAccount);
  if (!stored) return fail("Could not read the saved API key: " + stored.error());
  if (!*stored) return std::optional<std::string>{};
  return usable_api_key(**stored);
}

std::optional<std::string> key_store_problem() {
  auto stored = keyring_api_key();
  if (!stored) return stored.error();
  if (*stored) return std::nullopt;
  return system_credential_store().unavailable_reason();
}

std::string stored_error_text(const std::string& text, const std::string& key) {
  return http::cap_text(http::redact(to_valid_utf8(text), {key}), kStoredErrorBytes);
}

std::int64_t retry_delay_seconds(std::int64_t attempts) {
  const std::int64_t n = std::clamp<std::int64_t>(attempts, 0, kMaxDoublings);
  return std::min<std::int64_t>(kBaseDelaySeconds << n, kMaxDelaySeconds);
}

Status set_json_setting(const db::Pool& pool, const std::string& key, const Json& value) {
  return run_sql(pool,
                 "INSERT INTO settings (key, valueJson, updatedAt) VALUES (?1, ?2, ?3) ON CONFLICT(key) DO UPDATE SET "
                 "valueJson = excluded.valueJson, updatedAt = excluded.updatedAt",
                 {key, db::stored_json_text(value), db::rfc3339_now()});
}

Status bump_outbox_attempt(const db::Pool& pool, const OutboxRow& row, const std::string& message) {
  const auto next = std::chrono::system_clock::now() + std::chrono::seconds(retry_delay_seconds(row.attempts));
  auto ok = run_sql(pool,
                    "UPDATE outbox SET attempts = attempts + 1, last_error = ?1, next_attempt_at = ?2, updated_at = ?3 "
                    "WHERE id = ?4",
                    {message, db::rfc3339_text(next), db::rfc3339_now(), row.id});
  if (!ok) return ok;
  return set_json_setting(pool, "cloudSyncLastError", message);
}

Result<std::string> api_base(const db::Pool& pool) {
  const char* env = std::getenv("CORVANE_API_BASE");
  if (env != nullptr && is_valid_utf8(env)) {
    if (auto base = non_blank_trimmed(env)) return *base;
  }
  auto state = workspace_state(pool);
  if (!state) return fail(state.error());
  if (*state && (*state)->is_object()) {
    auto settings = (*state)->find("settings");
    if (settings != (*state)->end() && settings->is_object()) {
      auto base = settings->find("cloudSyncApiBase");
      if (base != settings->end() && base->is_string()) {
        if (auto trimmed = non_blank_trimmed(base->get_ref<const std::string&>())) return *trimmed;
      }
    }
  }
  return std::string(kDefaultSyncApiBase);
}

asio::awaitable<Status> sync_once(db::Pool pool, PassNotes* notes) {
  PassGate& gate = pass_gate();
  if (auto joined = co_await gate.enter()) co_return *joined;
  Status result = fail(kBackgroundTaskFailed);
  // The gate is left on every way out, an exception included, or no pass would run again.
  struct Leave {
    PassGate& gate;
    const Status& result;
    ~Leave() { gate.leave(result); }
  } leave{gate, result};
  result = co_await run_pass(std::move(pool), notes);
  co_return result;
}

namespace {

asio::awaitable<Status> run_pass(db::Pool pool, PassNotes* notes) {
  if (notes) notes->ran = true;
  if (auto ok = materialize_workspace_state(pool); !ok) co_return ok;
  auto key = env_api_key();
  if (!key) {
    // A store that cannot be read holds no key this pass can use: the pass goes on as without
    // one (most users never saved a key), and the reason goes to whoever asked for it.
    auto stored = keyring_api_key();
    if (stored) {
      key = *stored;
    } else if (notes) {
      notes->key_unreadable = stored.error();
    }
  }
  if (!key) co_return Status{};
  auto rows = pending_outbox_rows(pool);
  if (!rows) co_return fail(rows.error());
  if (rows->empty()) co_return Status{};
  auto base = api_base(pool);
  if (!base) co_return fail(base.error());
  const std::string root = http::trim_trailing_slashes(*base);

  for (auto row = rows->begin(); row != rows->end(); ++row) {
    const std::string project_key = row->project_id ? *row->project_id : row->entity_id;
    auto remote = query_sql(pool, "SELECT remote_id FROM projects WHERE id = ?1 LIMIT 1", {project_key});
    if (!remote) co_return fail(remote.error());
    const std::string path_id = (!remote->empty() && (*remote)[0][0]) ? *(*remote)[0][0] : project_key;

    Json payload = parse_json_or_discarded(row->payload);
    if (payload.is_discarded()) payload = nullptr;
    OrderedJson change = OrderedJson::object();
    change["outboxId"] = row->id;
    change["entityType"] = row->entity_type;
    change["entityId"] = row->entity_id;
    change["op"] = row->op;
    change["payload"] = OrderedJson(payload);
    OrderedJson push = {{"changes", OrderedJson::array({change})}};

    http::Request request;
    request.method = "POST";
    request.url = fill("{}/v1/projects/{}/sync", root, path_segment(path_id));
    request.headers.push_back({"Authorization", "Bearer " + *key, true});
    request.body = push.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
    auto response = co_await http::send(std::move(request));

    if (!response && response.error().timed_out) {
      // A service that does not answer one row will not answer the next: the rest of the pass
      // waits for the usual backoff instead of each taking the whole time limit.
      const std::string message = stored_error_text(response.error().message, *key);
      for (auto left = row; left != rows->end(); ++left) {
        if (auto ok = bump_outbox_attempt(pool, *left, message); !ok) co_return ok;
      }
      co_return fail(message);
    }
    std::optional<std::string> failure;
    if (!response) {
      failure = stored_error_text(response.error().message, *key);
    } else if (response->success()) {
      const auto reply = read_sync_response(response->body);
      if (auto ok = mark_outbox_applied(pool, *row); !ok) co_return ok;
      if (reply && row->project_id) {
        if (auto ok = record_sync_response(pool, *row->project_id, *reply); !ok) co_return ok;
      }
    } else {
      failure = stored_error_text(fill("HTTP {}: {}", http::status_text(response->status), response->body), *key);
    }
    if (failure) {
      if (auto ok = bump_outbox_attempt(pool, *row, *failure); !ok) co_return ok;
    }
  }
  co_return Status{};
}

}  // namespace

}  // namespace tandrel::cloud_sync
