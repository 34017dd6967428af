// The background loop: a pass 10 s after start, another at once, then one every 10 s. Passes
// never overlap; ticks that fell due during a long pass follow at once until caught up.
#include "cloud_sync/sync_loop.h"

#include <asio/steady_timer.hpp>
#include <iostream>
#include <memory>

#include "cloud_sync/cloud_sync.h"
#include "db/db.h"
#include "lib/runtime.h"

namespace tandrel::cloud_sync {

namespace {

constexpr auto kPeriod = std::chrono::seconds(10);

void sync_once_for_app(const CommandContext& ctx) {
  auto pool = ctx.db.pool();
  if (!pool) return;  // still initialising (or failed): nothing to do, nothing to say
  if (auto ok = sync_once(*pool); !ok) std::cerr << "[tandrel-cloud-sync] " << ok.error() << std::endl;
}

struct Loop : std::enable_shared_from_this<Loop> {
  CommandContext ctx;
  asio::steady_timer timer;
  std::chrono::steady_clock::time_point next;

  explicit Loop(const CommandContext& c) : ctx(c), timer(c.runtime.executor()) {}

  void wait_until(std::chrono::steady_clock::time_point when, bool first) {
    timer.expires_at(when);
    timer.async_wait([self = shared_from_this(), first](const std::error_code& ec) {
      if (ec) return;
      sync_once_for_app(self->ctx);
      if (first) {
        // The interval's first tick completes at once.
        self->next = std::chrono::steady_clock::now();
      } else {
        self->next += kPeriod;
      }
      self->wait_until(self->next, false);
    });
  }
};

}  // namespace

void install(const CommandContext& ctx) {
  auto loop = std::make_shared<Loop>(ctx);
  loop->wait_until(std::chrono::steady_clock::now() + kPeriod, true);
}

}  // namespace tandrel::cloud_sync
