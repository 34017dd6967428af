// Running an outside program to completion and collecting what it printed.
//
// Every child gets /dev/null as standard input (the headless host's standard input is its
// protocol, and no child may read from it), inherits no descriptors beyond 0-2, and starts with
// SIGPIPE at its default even though this process ignores it. Standard output and standard error
// are drained together, so a child that fills one pipe while we wait on the other cannot stall.
//
// Programs named without a slash are looked up on PATH, on its absolute entries only: an empty
// or relative entry ("", ".", "bin") would make the choice of program depend on the working
// folder, which for project commands is a folder the user did not write.
#pragma once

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
};

struct ProcessOutput {
  std::optional<int> exit_code;  // set when the child exited
  std::optional<int> signal;     // set when a signal ended it
  std::string out;               // raw bytes, not decoded
  std::string err;

  bool success() const { return exit_code == 0; }
};

// Finds `name` the way the child start would: a name with a slash is taken as it is (it must be
// an executable file), else the first executable regular file `<entry>/<name>` over the absolute
// entries of `path_value` (this process's PATH when not given). Failure: the operating system's
// text, "No such file or directory (os error 2)" when nothing matches.
Result<std::filesystem::path> find_program(std::string_view name,
                                           std::optional<std::string_view> path_value = std::nullopt);

// Starts `program` (looked up with find_program, using PATH from `set_env` when it sets one)
// with `args` (argv[1..]), waits for it to end with no time limit, and returns its status and
// output. Fails only when the child cannot be started (program not found, working folder
// missing, exec refused), with the operating system's text; a child that runs and fails is an
// answer, not a failure.
Result<ProcessOutput> run_process(std::string_view program, const std::vector<std::string>& args,
                                  const RunOptions& options = {});

}  // namespace tandrel::process
