/*
 * Sets up how project programs are started. The child runs in the given folder, with a PATH that
 * keeps only the absolute entries of this process's PATH.
 */
#include "project/project_programs.h"

#include <cstdlib>
#include <string_view>

namespace tandrel::project {

std::string absolute_path_entries() {
  const char* value = std::getenv("PATH");
  std::string out;
  // For example, "/usr/bin::bin:/opt/x" splits into "/usr/bin", "", "bin" and "/opt/x", and the
  // result is "/usr/bin:/opt/x". An unset PATH gives "".
  std::string_view rest = value != nullptr ? value : "";
  while (true) {
    const auto colon = rest.find(':');
    const auto entry = rest.substr(0, colon);
    if (entry.starts_with('/')) {
      if (!out.empty()) out.push_back(':');
      out.append(entry);
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return out;
}

process::RunOptions project_run_options(const std::filesystem::path& cwd) {
  process::RunOptions options;
  options.cwd = cwd;
  options.set_env.emplace_back("PATH", absolute_path_entries());
  return options;
}

}  // namespace tandrel::project
