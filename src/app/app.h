// Start-up: the application's shared state, the setup hook and `run`.
#pragma once

#include <memory>
#include <string_view>

#include "app/command_table.h"
#include "platform/platform.h"

namespace tandrel {

class App;

// A desktop or headless front: the platform operations plus the context and the event loop.
class Shell : public Platform {
 public:
  // Builds the generated application context (identity, windows, assets). Runs on a thread of
  // its own with an 8 MiB stack; a thrown exception stops the process with status 101.
  virtual void build_context() = 0;

  // Enters the event loop on the calling (main) thread. When the loop is ready the shell calls
  // `app.setup()` once, then delivers requests through `app.dispatch`. Returns the exit status.
  virtual int run_event_loop(App& app) = 0;
};

// The shared state, registered in this order: the terminal manager first, the database
// handle second. Both live for the whole process.
class App {
 public:
  explicit App(Shell& shell);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The setup hook: starts the sync loop and the database initialisation as detached tasks
  // and returns at once. A failure of either is reported on standard error and the app goes
  // on without it.
  void setup();

  void dispatch(std::string_view name, Json args, bool bytes_payload, ReplyFn reply);

  const CommandContext& context() const { return context_; }

  // Ends every pane and everything the panes started (programs have a short grace period).
  void end_panes();

  // The page that showed the panes was replaced by a new one, which never saw the output sent to
  // the one before and will never acknowledge it: the panes start counting afresh.
  void page_replaced();

 private:
  struct State;
  std::unique_ptr<State> state_;
  CommandContext context_;
};

// Builds and runs the application; never returns (the process exits with the loop's status).
[[noreturn]] void run(Shell& shell);

// The app's end, from its event loop's end or from outside it (a termination signal): ends the
// panes and what they started, removes this instance's launch files, and exits with `status`.
[[noreturn]] void quit(App& app, int status);

}  // namespace tandrel
