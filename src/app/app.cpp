// The app's top: where a request enters (the command table and the dispatch), the shared state
// that owns every area, and the start and end of the process. Only this folder includes areas.
#include "app/app.h"
#include "lib/process.h"

#include <malloc.h>
#include <pthread.h>
#include <signal.h>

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

namespace {

// Runs one start-up step; whatever it throws is reported once and the app goes on without it.
template <typename F>
void start_up_step(const char* what, F&& step) {
  try {
    step();
  } catch (const std::exception& e) {
    std::cerr << "Tandrel: " << what << " failed: " << e.what() << std::endl;
  } catch (...) {
    std::cerr << "Tandrel: " << what << " failed" << std::endl;
  }
}

}  // namespace

void App::setup() {
  const CommandContext ctx = context_;
  state_->runtime.spawn([ctx] { start_up_step("starting the sync loop", [&] { cloud_sync::install(ctx); }); });
  state_->runtime.spawn([ctx] {
    start_up_step("opening the database", [&] {
      // A failed start is kept by the handle, which answers every database command with its
      // text from then on; it is said here once, as nothing else would show it.
      if (auto opened = ctx.db.init(ctx.app, ctx.runtime); !opened) {
        std::cerr << "Tandrel: " << database_failed_text(opened.error()) << std::endl;
      }
    });
  });
}

void App::end_panes() { state_->manager.end_every_pane(); }

void App::page_replaced() { state_->manager.forgive_output(); }

void App::dispatch(std::string_view name, Json args, bool bytes_payload, ReplyFn reply) {
  tandrel::dispatch(context_, name, std::move(args), bytes_payload, std::move(reply));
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
  process::end_running_groups();
  provider_accounts::remove_instance_launch_files();
  std::fflush(stdout);
  std::cerr << message << std::endl;
  std::_Exit(101);
}

}  // namespace

namespace {
// Buffers of a settings round trip (1 MiB and more: the request line, the stored text, the
// reply) are asked for again at every save. Served from fresh mappings, each costs a page fault
// per 4 KiB, which on virtual machines outweighs the copy itself; kept in the heap they are
// reused. The allocator's own ceiling for the mapping threshold is 32 MiB on 64-bit systems.
constexpr int kMmapThreshold = 32 * 1024 * 1024;
// Freed memory at the top of the heap is given back only past this much, so the buffers above
// are not returned and faulted in again between two saves.
constexpr int kTrimThreshold = 128 * 1024 * 1024;

void keep_large_buffers() {
  mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
}

// Installed rather than ignored: a handler goes back to the default at exec, so the programs
// started in panes keep the usual disposition.
void on_file_size_limit(int) {}
}  // namespace

void run(Shell& shell) {
  keep_large_buffers();
  // Past a file-size limit (`ulimit -f`) a write then fails with its error, as on a full disk,
  // instead of the signal ending the process.
  struct sigaction action {};
  action.sa_handler = on_file_size_limit;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigaction(SIGXFSZ, &action, nullptr);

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
  quit(*app, status);
}

void quit(App& app, int status) {
  app.end_panes();
  // Programs commands started (a git view under way) end with the app, not re-parented to init.
  process::end_running_groups();
  provider_accounts::remove_instance_launch_files();
  std::fflush(stdout);
  std::fflush(stderr);
  // Background tasks (the sync loop, a database initialisation under way) are not waited for.
  std::_Exit(status);
}

}  // namespace tandrel
