// How programs are started for a project (node asked for its module ABI when the MCP modules are
// put in place, the code-graph tool).
#pragma once

#include <filesystem>
#include <string>

#include "lib/process.h"

namespace tandrel::project {

// This process's PATH with only its absolute entries: an empty or relative entry would make the
// child (or an interpreter it asks for, as in `#!/usr/bin/env node`) run a program the project
// ships in the folder it runs in.
std::string absolute_path_entries();

// Options that run a child in `cwd` with that PATH.
process::RunOptions project_run_options(const std::filesystem::path& cwd);

}  // namespace tandrel::project
