// The project scan: what a folder holds (languages, framework, package manager, scripts and the
// commands derived from them, important files and folders), read without following links.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "lib/result.h"
#include "models/project.h"

namespace tandrel::scanner {

// The package manager of `folder`, from the first marker file found directly in it; "unknown"
// when there is none (or the folder does not exist). Never fails.
std::string detect_pm(const std::filesystem::path& folder);

// The project's name: the root's last component when it is valid UTF-8, else "project".
std::string project_name(const std::filesystem::path& root);

// The framework, from marker files in the root and the root package.json's scripts.
std::string detect_framework(const std::filesystem::path& root);

// Cleans the path text, requires an existing folder and scans its canonical form.
//   missing or not a folder: "Directory does not exist: {cleaned}"
//   cannot be resolved:      the operating system's text
Result<models::ProjectSummary> scan_project(std::string_view text);

// Scans a root that is already canonical, taking the path as it is: cleaning it again would
// scan another folder when a name ends in a quote or a blank. Problems inside the walk only
// leave entries out.
models::ProjectSummary scan_root(const std::filesystem::path& root);

}  // namespace tandrel::scanner
