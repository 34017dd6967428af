// The background loop: a pass 10 s after start, another at once, then one every 10 s. Passes
// never overlap; ticks that fell due during a long pass follow at once until caught up. A
// pass that fails, or faults, is reported and the loop goes on. A key store that cannot be read
// is said once when it starts and once when it reads again, not on every pass.
#include "cloud_sync/sync_loop.h"

#include <asio/co_spawn.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <iostream>
#include <optional>
#include <string>

#include "cloud_sync/cloud_sync.h"
#include "db/db.h"
#include "lib/runtime.h"

namespace tandrel::cloud_sync {

namespace {

constexpr auto kPeriod = std::chrono::seconds(10);
constexpr const char* kLogPrefix = "[tandrel-cloud-sync] ";

// One pass, with every way it can end contained here: an exception that escaped would end the
// loop for the rest of the run. Errors carry no key (the pass removes it); an exception's own
// text may quote a reply, so it is not logged.
asio::awaitable<void> contained_pass(CommandContext ctx, std::optional<std::string>& key_unreadable_said) {
  try {
    auto pool = ctx.db.pool();
    if (!pool) co_return;  // still initialising (or failed): nothing to do, nothing to say
    PassNotes notes;
    if (auto ok = co_await sync_once(*pool, &notes); !ok) std::cerr << kLogPrefix << ok.error() << std::endl;
    if (!notes.ran) co_return;  // joined another caller's pass: nothing learnt
    if (notes.key_unreadable && notes.key_unreadable != key_unreadable_said) {
      std::cerr << kLogPrefix << *notes.key_unreadable << "; syncing as without a key until it can be read"
                << std::endl;
    } else if (!notes.key_unreadable && key_unreadable_said) {
      std::cerr << kLogPrefix << "the saved API key can be read again" << std::endl;
    }
    key_unreadable_said = notes.key_unreadable;
  } catch (...) {
    std::cerr << kLogPrefix << "a sync pass stopped on an unexpected fault; the next pass follows as usual"
              << std::endl;
  }
}

asio::awaitable<void> run_loop(CommandContext ctx) {
  asio::steady_timer timer(ctx.runtime.executor());
  auto next = std::chrono::steady_clock::now() + kPeriod;
  bool first = true;
  std::optional<std::string> key_unreadable_said;
  for (;;) {
    timer.expires_at(next);
    std::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;  // the runtime is stopping
    co_await contained_pass(ctx, key_unreadable_said);
    if (first) {
      // The interval's first tick completes at once.
      next = std::chrono::steady_clock::now();
      first = false;
    } else {
      next += kPeriod;
    }
  }
}

}  // namespace

void install(const CommandContext& ctx) {
  asio::co_spawn(ctx.runtime.executor(), run_loop(ctx), [](std::exception_ptr escaped) {
    if (escaped) std::cerr << kLogPrefix << "the sync loop stopped on an unexpected fault" << std::endl;
  });
}

}  // namespace tandrel::cloud_sync
