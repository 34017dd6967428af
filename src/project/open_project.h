// Opening a project: the canonical root, the hidden folder, the scan, and the records replied.
#pragma once

#include <filesystem>
#include <string_view>

#include "lib/result.h"
#include "models/project.h"

namespace tandrel::project {

// Resolves the canonical root, prepares `.tandrel` (create_tandrel_dirs, with the modules of
// `modules_store`) and builds a Project with a new id and the current time.
Result<models::Project> open_project(std::string_view text, const std::filesystem::path& modules_store);

// Scans the canonical root first (so the summary is taken before `.tandrel` is prepared), then
// opens it.
Result<models::OpenWorkspaceResult> open_workspace(std::string_view text,
                                                   const std::filesystem::path& modules_store);

}  // namespace tandrel::project
