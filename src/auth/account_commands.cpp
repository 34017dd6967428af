// Who is signed in, and signing out.
#include "auth/auth.h"
#include "auth/commands.h"
#include "db/db.h"
#include "lib/runtime.h"

namespace tandrel::auth {

asio::awaitable<CommandResult> corvane_auth_status(CommandContext ctx, Json) {
  // The pool is taken first, so start-up reports "Database is still initializing" even when a
  // key comes from the environment.
  auto pool = ctx.db.pool();
  if (!pool) co_return fail(pool.error());
  const auto key = saved_api_key();
  if (!key) co_return to_json(signed_out(key.error()));
  if (!*key) co_return to_json(signed_out());
  auto status = co_await verify_api_key(*pool, **key);
  if (!status) co_return to_json(signed_out(status.error()));
  co_return to_json(*status);
}

CommandResult corvane_logout(const CommandContext& ctx, const Json&) {
  auto deleted = ctx.runtime.run_blocking([] { return delete_saved_api_key(); });
  if (!deleted) return fail(deleted.error());
  return OrderedJson(nullptr);
}

}  // namespace tandrel::auth
