/*
 * Turns user path text into the canonical project root and gives the shared text forms for paths
 * and system errors used in replies.
 */
#include "files/project_root.h"

#include <cstring>
#include <system_error>

#include "lib/fill.h"
#include "lib/path_text.h"
#include "lib/utf8.h"
#include "lib/path_input.h"

namespace tandrel::files {

std::string os_error_text(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    // For example ENOENT reads "No such file or directory (os error 2)"; other categories keep
    // their own message.
    return fill("{} (os error {})", std::strerror(ec.value()), ec.value());
  }
  return ec.message();
}

std::string path_to_text(const std::filesystem::path& path) { return to_valid_utf8(path.native()); }

Result<std::filesystem::path> canonical_project_root(std::string_view text) {
  if (auto usable = check_path_text(text); !usable) return fail(std::move(usable.error()));
  const std::string cleaned = clean_path_input(text);
  std::error_code ec;
  // The error code is ignored, so an unreadable or missing path gets the "not a directory" text.
  if (cleaned.empty() || !std::filesystem::is_directory(cleaned, ec)) {
    return fail(fill("Project path is not a directory: {}", cleaned));
  }
  // Resolves links and dot segments to an absolute path, which later folder opens rely on.
  auto root = std::filesystem::canonical(cleaned, ec);
  if (ec) {
    return fail(fill("Could not open {}: {} (verify the folder exists and you have access)", cleaned, os_error_text(ec)));
  }
  return root;
}

}  // namespace tandrel::files
