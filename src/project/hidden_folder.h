// The per-project hidden folder `.tandrel`: memory notes, review reports, reserved folders, the
// project configuration, the project-local MCP server package with its installed modules, and
// the MCP client configuration files that agent tools are pointed at.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "lib/result.h"

namespace tandrel::project {

// Name of the file, inside node_modules, that marks modules this system put in place itself for
// the package's current lock, the store's Node.js module ABI and the store's folder.
// node_modules without it (installed by hand, or shipped with the project) is not ours.
inline constexpr const char* kInstallStampName = ".tandrel-install-stamp";

// The app's read-only store of the package's installed modules, built with the app (locked,
// integrity-checked `npm ci`, native module compiled then) and carried beside the executable.
std::filesystem::path mcp_modules_store(const std::filesystem::path& resource_dir);

// Prepares `.tandrel` under `root` (a canonical project root). Failures are the operating
// system's text. The package's node_modules becomes a folder of links into `modules_store`;
// opening never runs npm, downloads or compiles. Modules that cannot be put in place, or that
// the node on PATH cannot load, only leave `.install-error.txt` in the package folder saying why.
//
// The whole preparation of one root holds an exclusive lock on its `.tandrel` folder, so two
// opens of one project (from any process) never place modules into one package folder at once.
// Nothing is written through a symbolic link: `.tandrel` and the package folders must be real
// folders, and each file is written as a temporary file in its folder renamed over the name.
Status create_tandrel_dirs(const std::filesystem::path& root, const std::filesystem::path& modules_store);

// The text of an embedded template under resources/ (for example "project/mcp.json").
Result<std::string> resource_text(std::string_view name);

}  // namespace tandrel::project
