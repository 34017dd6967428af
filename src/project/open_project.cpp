#include "project/open_project.h"

#include <chrono>

#include "project/commands.h"
#include "project/hidden_folder.h"
#include "project/project_root.h"
#include "lib/fill.h"
#include "lib/ids.h"
#include "lib/rfc3339.h"
#include "lib/utf8.h"
#include "platform/platform.h"
#include "scanner/scan.h"

namespace tandrel::project {

namespace fs = std::filesystem;

namespace {

Result<models::Project> open_root(const fs::path& root, const fs::path& modules_store) {
  if (auto prepared = create_tandrel_dirs(root, modules_store); !prepared) return fail(std::move(prepared.error()));
  const std::string now = rfc3339_now();
  models::Project project;
  project.id = new_uuid();
  // Only the framework is taken from a scan here; it depends on the root's own entries and its
  // package.json alone, so the folder walk is not repeated for it.
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return fail(fill("Directory does not exist: {}", path_to_text(root)));
  project.name = scanner::project_name(root);
  project.path = path_to_text(root);
  project.framework = scanner::detect_framework(root);
  project.package_manager = scanner::detect_pm(root);
  project.created_at = now;
  project.updated_at = now;
  project.last_opened_at = now;
  return project;
}

}  // namespace

Result<models::Project> open_project(std::string_view text, const fs::path& modules_store) {
  auto root = canonical_project_root(text);
  if (!root) return fail(std::move(root.error()));
  return open_root(*root, modules_store);
}

Result<models::OpenWorkspaceResult> open_workspace(std::string_view text, const fs::path& modules_store) {
  auto root = canonical_project_root(text);
  if (!root) return fail(std::move(root.error()));
  models::OpenWorkspaceResult result;
  result.summary = scanner::scan_root(*root);
  auto project = open_root(*root, modules_store);
  if (!project) return fail(std::move(project.error()));
  result.project = std::move(*project);
  return result;
}

// The scan, the hidden folder with its module links, and the dialog run inline in the command's
// task.
CommandResult open_project(const CommandContext& ctx, const Json& args) {
  auto project = open_project(args.at("path").get<std::string>(), mcp_modules_store(ctx.app.resource_dir()));
  if (!project) return fail(std::move(project.error()));
  return models::to_json(*project);
}

CommandResult open_workspace(const CommandContext& ctx, const Json& args) {
  auto result = open_workspace(args.at("path").get<std::string>(), mcp_modules_store(ctx.app.resource_dir()));
  if (!result) return fail(std::move(result.error()));
  return models::to_json(*result);
}

CommandResult pick_project_directory(const CommandContext& ctx, const Json&) {
  auto chosen = ctx.app.pick_directory();
  if (!chosen) return fail(std::move(chosen.error()));
  if (!*chosen) return OrderedJson(nullptr);
  return OrderedJson(to_valid_utf8(**chosen));
}

}  // namespace tandrel::project
