#include "lib/app.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>

#include "cloud_sync/sync_loop.h"
#include "db/db.h"
#include "lib/runtime.h"
#include "provider_accounts/launch_folder.h"
#include "terminal/manager.h"

namespace tandrel {

struct App::State {
  Shell& shell;
  Runtime runtime;
  TerminalManager manager;
  Db db;
  explicit State(Shell& s) : shell(s) {}
};

App::App(Shell& shell)
    : state_(std::make_unique<State>(shell)),
      context_{shell, state_->manager, state_->db, state_->runtime} {}

App::~App() = default;

void App::setup() {
  const CommandContext ctx = context_;
  state_->runtime.spawn([ctx] { cloud_sync::install(ctx); });
  state_->runtime.spawn([ctx] {
    // A failed initialisation is dropped: the handle stays empty for the rest of the run and
    // database commands keep answering "Database is still initializing".
    (void)ctx.db.init(ctx.app, ctx.runtime);
  });
}

void App::dispatch(std::string_view name, const Json& args, bool bytes_payload, ReplyFn reply) {
  tandrel::dispatch(context_, name, args, bytes_payload, std::move(reply));
}

namespace {

constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;

struct ContextBuild {
  Shell* shell;
  bool panicked = false;
  std::string what;
};

void* build_context_thread(void* arg) {
  auto* job = static_cast<ContextBuild*>(arg);
  try {
    job->shell->build_context();
  } catch (const std::exception& e) {
    job->panicked = true;
    job->what = e.what();
  } catch (...) {
    job->panicked = true;
  }
  return nullptr;
}

[[noreturn]] void stop_with(const std::string& message) {
  provider_accounts::remove_instance_launch_files();
  std::fflush(stdout);
  std::cerr << message << std::endl;
  std::_Exit(101);
}

}  // namespace

void run(Shell& shell) {
  App* app = nullptr;
  try {
    app = new App(shell);  // lives until the process exits
  } catch (const std::exception& e) {
    stop_with(std::string("error while running Tandrel: ") + e.what());
  }

  ContextBuild job{&shell, false, {}};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStackBytes);
  pthread_t thread;
  if (pthread_create(&thread, &attr, build_context_thread, &job) != 0) {
    pthread_attr_destroy(&attr);
    stop_with("unable to create thread with 8MiB stack");
  }
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
  if (job.panicked) {
    std::fflush(stdout);
    std::cerr << "the generated application context panicked during creation"
              << (job.what.empty() ? "" : ": ") << job.what << std::endl;
    std::_Exit(101);
  }

  // Launch files hold an account's values: those of instances that ended without their own
  // clean-up (killed, crashed) go before anything else runs.
  provider_accounts::remove_orphaned_launch_files();

  int status = 0;
  try {
    status = shell.run_event_loop(*app);
  } catch (const std::exception& e) {
    stop_with(std::string("error while running Tandrel: ") + e.what());
  }
  provider_accounts::remove_instance_launch_files();
  std::fflush(stdout);
  std::fflush(stderr);
  // Background tasks (the sync loop, a database initialisation under way) are not waited for.
  std::_Exit(status);
}

}  // namespace tandrel
