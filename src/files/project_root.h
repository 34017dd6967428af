// The canonical project root shared by every project-level command.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "lib/result.h"

namespace tandrel::files {

// Cleans the text (clean_path_input), requires an existing folder (a link counts by
// its target) and resolves it to its canonical absolute form.
//   not a folder:        "Project path is not a directory: {cleaned}"
//   cannot be resolved:  "Could not open {cleaned}: {os error} (verify the folder exists and you have access)"
Result<std::filesystem::path> canonical_project_root(std::string_view text);

// A path as text for replies: bytes that are not valid UTF-8 become U+FFFD.
std::string path_to_text(const std::filesystem::path& path);

// The operating system's text for an error code, as the user sees it.
std::string os_error_text(const std::error_code& ec);

}  // namespace tandrel::files
