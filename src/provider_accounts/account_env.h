// Handing a provider account's environment to one agent launch. The values are credentials: they
// go from the credential store into a private, single-use file that our launcher program
// (src/env_launcher) reads and deletes before it runs the tool, so they never appear on the
// pane's command line, in its output or in the shell's history.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "lib/json.h"
#include "lib/result.h"

namespace tandrel::provider_accounts {

using EnvVars = std::vector<std::pair<std::string, std::string>>;

// File name of the launcher program, installed beside the executable.
inline constexpr const char* kEnvLauncherName = "tandrel-env-launcher";

// A launch file not picked up within this time is deleted: the shell never ran its line.
inline constexpr int kEnvFileLifetimeSeconds = 120;

// A variable the launcher can set: a name that is not empty and holds neither "=" nor NUL, and a
// value without NUL. The message names the variable, never its value.
Status check_launch_variable(const std::string& name, const std::string& value);

// The variables of a stored env object that apply to a launch: text values that are not blank
// after trimming, taken as they are. A name that cannot be an environment name (empty, holding
// "=" or NUL) or a value holding NUL fails with a message naming the variable.
Result<EnvVars> launch_variables(const Json& env);

// The private folder for launch files: $XDG_RUNTIME_DIR/tandrel when the runtime folder is
// usable, else /tmp/tandrel-<uid>; created with mode 0700, and refused unless it is a real
// folder owned by this user that nobody else can enter.
Result<std::filesystem::path> private_env_dir();

// Where private_env_dir would be, without creating or checking anything.
std::filesystem::path private_env_dir_path();

// Deletes the launch files directly in `dir` older than kEnvFileLifetimeSeconds: their line
// never ran (the launcher deletes the others itself).
void delete_stale_launch_files(const std::filesystem::path& dir);

// Writes the variables as NAME=VALUE records each ended by NUL into a new file of mode 0600
// in `dir`, and deletes launch files there older than kEnvFileLifetimeSeconds. Returns the file.
Result<std::filesystem::path> write_env_file(const std::filesystem::path& dir, const EnvVars& vars);

// The launcher program beside the running executable, or a message when it is missing.
Result<std::filesystem::path> env_launcher_path();

}  // namespace tandrel::provider_accounts
