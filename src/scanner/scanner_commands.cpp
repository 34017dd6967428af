// The scan commands, answered inside the dispatch.
#include "models/project.h"
#include "scanner/commands.h"
#include "lib/path_input.h"
#include "scanner/scan.h"

namespace tandrel::scanner {

CommandResult scan_project(const CommandContext&, const Json& args) {
  auto summary = scan_project(args.at("path").get<std::string>());
  if (!summary) return fail(std::move(summary.error()));
  return models::to_json(*summary);
}

CommandResult detect_package_manager(const CommandContext&, const Json& args) {
  // The cleaned text as given: no canonical form and no existence check, so a missing folder
  // answers "unknown".
  return OrderedJson(detect_pm(clean_path_input(args.at("path").get<std::string>())));
}

}  // namespace tandrel::scanner
