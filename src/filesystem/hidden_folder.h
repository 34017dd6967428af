// The per-project hidden folder `.tandrel`: memory notes, review reports, reserved folders, the
// project configuration, the project-local MCP server package with its installed modules, and
// the MCP client configuration files that agent tools are pointed at.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "lib/result.h"

namespace tandrel::filesystem {

// Name of the file, inside node_modules, that marks an install this system completed itself for
// the package's current lock file. node_modules without it (left by a failed or interrupted
// install, or shipped with the project) does not count as installed.
inline constexpr const char* kInstallStampName = ".tandrel-install-stamp";

// Prepares `.tandrel` under `root` (a canonical project root). Failures are the operating
// system's text; a failed `npm install` only leaves `.install-error.txt` in the package folder.
//
// The whole preparation of one root holds an exclusive lock on its `.tandrel` folder, so two
// opens of one project (from any process) never run two installs into one package folder.
// Nothing is written through a symbolic link: `.tandrel` and the package folders must be real
// folders, and each file is written as a temporary file in its folder renamed over the name.
Status create_tandrel_dirs(const std::filesystem::path& root);

// The text of an embedded template under resources/ (for example "project/mcp.json").
Result<std::string> resource_text(std::string_view name);

}  // namespace tandrel::filesystem
