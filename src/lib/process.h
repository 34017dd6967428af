// Running an outside program to completion and collecting what it printed.
//
// Every child gets /dev/null as standard input (the headless host's standard input is its
// protocol, and no child may read from it), inherits no descriptors beyond 0-2, and starts with
// SIGPIPE at its default even though this process ignores it. Standard output and standard error
// are drained together, so a child that fills one pipe while we wait on the other cannot stall.
//
// Every child leads a process group of its own and is sent SIGKILL should the thread that started
// it end (PR_SET_PDEATHSIG): at a run's time limit or output cap, when the child itself ends, and
// when the app exits (end_running_groups) the whole group is ended, so nothing a run started
// (git's own helpers, a hung program's children) outlives the run or the app.
//
// Programs named without a slash are looked up on PATH, on its absolute entries only: an empty
// or relative entry ("", ".", "bin") would make the choice of program depend on the working
// folder, which for project commands is a folder the user did not write.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/result.h"

namespace tandrel::process {

struct RunOptions {
  // Working folder of the child; unset keeps this process's one. A folder that does not exist
  // (or an empty path) makes the start fail with the operating system's text.
  std::optional<std::filesystem::path> cwd;
  // Variables set on top of this process's environment (replacing an inherited value).
  std::vector<std::pair<std::string, std::string>> set_env;
  // Variables removed from the inherited environment.
  std::vector<std::string> unset_env;
  // Sends standard error into the standard-output pipe, interleaved as the child wrote them
  // (`ProcessOutput::err` stays empty).
  bool merge_stderr = false;
  // How long the child may run; zero for no limit. At the limit its process group is ended and
  // the run fails with time_limit_text. Every program run on a command's behalf gets a limit
  // named by its caller with its reason.
  std::chrono::milliseconds time_limit{0};
  // Bytes of standard output kept; zero for no cap. Past it reading stops, the process group is
  // ended and the output comes back cut at the cap with `out_cut` set.
  std::size_t output_cap = 0;
  // Bytes of standard error kept; zero for no cap. What follows is read and dropped, so a child
  // that floods it neither stalls nor grows this process.
  std::size_t error_cap = 0;
  // Ends what is left of the child's process group once the child has exited (helpers it left
  // behind). Off for programs whose whole job is to start something that stays (an opener that
  // starts a browser).
  bool end_group_at_exit = true;
};

// An error cap enough for any message a program prints.
inline constexpr std::size_t kErrorTextCap = 64 * 1024;

struct ProcessOutput {
  std::optional<int> exit_code;  // set when the child exited
  std::optional<int> signal;     // set when a signal ended it
  std::string out;               // raw bytes, not decoded
  std::string err;
  bool out_cut = false;          // standard output reached the cap and the child was ended

  bool success() const { return exit_code == 0; }
};

// Finds `name` the way the child start would: a name with a slash is taken as it is (it must be
// an executable file), else the first executable regular file `<entry>/<name>` over the absolute
// entries of `path_value` (this process's PATH when not given). Failure: the operating system's
// text, "No such file or directory (os error 2)" when nothing matches.
Result<std::filesystem::path> find_program(std::string_view name,
                                           std::optional<std::string_view> path_value = std::nullopt);

// Starts `program` (looked up with find_program, using PATH from `set_env` when it sets one)
// with `args` (argv[1..]), waits for it to end within the options' time limit, and returns its
// status and output. Fails when the child cannot be started (program not found, working folder
// missing, exec refused), with the operating system's text, and when it runs past its time
// limit, with time_limit_text; a child that runs and fails is an answer, not a failure.
Result<ProcessOutput> run_process(std::string_view program, const std::vector<std::string>& args,
                                  const RunOptions& options = {});

// "<program> did not finish within <n> seconds and was stopped".
std::string time_limit_text(std::string_view program, std::chrono::milliseconds limit);

// Ends the process group of every child still running (SIGKILL). Called as the app exits.
void end_running_groups();

}  // namespace tandrel::process
