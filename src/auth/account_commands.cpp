// Who is signed in, and signing out.
#include "auth/auth.h"
#include "auth/commands.h"
#include "db/db.h"
#include "lib/runtime.h"

namespace tandrel::auth {

CommandResult corvane_auth_status(const CommandContext& ctx, const Json&) {
  // The pool is taken first, so start-up reports "Database is still initializing" even when a
  // key comes from the environment.
  auto pool = ctx.db.pool();
  if (!pool) return fail(pool.error());
  const auto key = saved_api_key();
  if (!key) return to_json(signed_out());
  auto status = verify_api_key(*pool, *key);
  if (!status) return to_json(signed_out(status.error()));
  return to_json(*status);
}

CommandResult corvane_logout(const CommandContext& ctx, const Json&) {
  auto deleted = ctx.runtime.run_blocking([] { return delete_saved_api_key(); });
  if (!deleted) return fail(deleted.error());
  return OrderedJson(nullptr);
}

}  // namespace tandrel::auth
