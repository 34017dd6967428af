/*
 * Turns a typed folder path into a canonical project root, prepares its hidden folder and builds a
 * fresh Project record for it. open_workspace also scans the folder for a summary. The command
 * handlers read the "path" argument and take the module store from the app's resource folder.
 * pick_project_directory opens a folder dialog. The dialog starts in a folder taken from the
 * stored workspace state if possible, and in the home folder otherwise.
 */
#include "project/open_project.h"

#include <chrono>
#include <cstdlib>

#include "db/db.h"
#include "db/workspace_setting.h"
#include "project/commands.h"
#include "project/hidden_folder.h"
#include "files/project_root.h"
#include "lib/fill.h"
#include "lib/ids.h"
#include "lib/json_text.h"
#include "lib/rfc3339.h"
#include "lib/utf8.h"
#include "platform/platform.h"
#include "scanner/scan.h"

namespace tandrel::project {

namespace fs = std::filesystem;

namespace {

// The hidden folder is prepared before anything else, so a preparation failure returns its own
// message and no record is built.
Result<models::Project> open_root(const fs::path& root, const fs::path& modules_store) {
  if (auto prepared = create_tandrel_dirs(root, modules_store); !prepared) return fail(std::move(prepared.error()));
  // The clock is read once, so created_at, updated_at and last_opened_at hold exactly the same
  // text.
  const std::string now = rfc3339_now();
  models::Project project;
  // Every open draws a new id, so opening the same root twice gives two different ids.
  project.id = new_uuid();
  // Only the framework is taken from a scan here; it depends on the root's own entries and its
  // package.json alone, so the folder walk is not repeated for it.
  std::error_code ec;
  // The error_code overload keeps a failing check from throwing; any error counts as "does not
  // exist".
  if (!fs::is_directory(root, ec)) return fail(fill("Directory does not exist: {}", files::path_to_text(root)));
  project.name = scanner::project_name(root);
  project.path = files::path_to_text(root);
  project.framework = scanner::detect_framework(root);
  project.package_manager = scanner::detect_pm(root);
  project.created_at = now;
  project.updated_at = now;
  project.last_opened_at = now;
  return project;
}

}  // namespace

Result<models::Project> open_project(std::string_view text, const fs::path& modules_store) {
  auto root = files::canonical_project_root(text);
  if (!root) return fail(std::move(root.error()));
  return open_root(*root, modules_store);
}

Result<models::OpenWorkspaceResult> open_workspace(std::string_view text, const fs::path& modules_store) {
  auto root = files::canonical_project_root(text);
  if (!root) return fail(std::move(root.error()));
  models::OpenWorkspaceResult result;
  // The scan runs before open_root, so the summary shows the folder as it was before `.tandrel`
  // was prepared in it.
  result.summary = scanner::scan_root(*root);
  auto project = open_root(*root, modules_store);
  if (!project) return fail(std::move(project.error()));
  result.project = std::move(*project);
  return result;
}

// The scan, the hidden folder with its module links, and the dialog run inline in the command's
// task.
CommandResult open_project(const CommandContext& ctx, const Json& args) {
  // The module store is worked out from the app's resource folder on each call rather than kept
  // anywhere.
  auto project = open_project(args.at("path").get<std::string>(), mcp_modules_store(ctx.app.resource_dir()));
  if (!project) return fail(std::move(project.error()));
  return models::to_json(*project);
}

CommandResult open_workspace(const CommandContext& ctx, const Json& args) {
  auto result = open_workspace(args.at("path").get<std::string>(), mcp_modules_store(ctx.app.resource_dir()));
  if (!result) return fail(std::move(result.error()));
  return models::to_json(*result);
}

namespace {

// Where the folder dialog starts: the folder of the project opened last (the workspace's
// current project, else the most recently opened one it remembers) while it exists, else the
// home folder.
fs::path dialog_start_folder(const CommandContext& ctx) {
  std::error_code ec;
  // A project entry is usable only when it is an object whose "path" is a non-empty absolute text
  // naming an existing folder; a failed check counts as unusable.
  auto usable = [&](const Json& project) -> std::optional<fs::path> {
    if (!project.is_object()) return std::nullopt;
    auto path = project.find("path");
    if (path == project.end() || !path->is_string()) return std::nullopt;
    fs::path folder(path->get<std::string>());
    if (folder.empty() || !folder.is_absolute() || !fs::is_directory(folder, ec)) return std::nullopt;
    return folder;
  };
  if (auto pool = ctx.db.pool()) {
    // Both the read and the setting itself must be present; a missing setting or a failed read
    // falls through to the home folder.
    if (auto text = db::read_setting_text(*pool, "workspaceState"); text && *text) {
      const Json state = parse_json_or_discarded(**text);
      if (state.is_object()) {
        // The current project wins over the history whenever its folder is still usable.
        if (auto current = usable(state.value("project", Json()))) return *current;
        std::optional<fs::path> latest;
        std::string latest_at;
        const Json history = state.value("workspaceHistory", Json::array());
        // A history that is not an array is walked as an empty one.
        for (const auto& session : history.is_array() ? history : Json::array()) {
          const Json project = session.is_object() ? session.value("project", Json()) : Json();
          const auto folder = usable(project);
          if (!folder) continue;
          const Json at = project.value("lastOpenedAt", Json());
          const std::string opened = at.is_string() ? at.get<std::string>() : std::string();
          // Timestamps are compared as text. A missing lastOpenedAt becomes "" and loses to any
          // stamped entry. On equal text the earlier entry in the history is kept, and the first
          // usable entry is always taken.
          if (!latest || opened > latest_at) {
            latest = folder;
            latest_at = opened;
          }
        }
        if (latest) return *latest;
      }
    }
  }
  // HOME must be set, non-empty and an existing folder; otherwise an empty path is returned.
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0' && fs::is_directory(home, ec)) return home;
  return {};
}

}  // namespace

CommandResult pick_project_directory(const CommandContext& ctx, const Json&) {
  auto chosen = ctx.app.pick_directory_in(dialog_start_folder(ctx));
  if (!chosen) return fail(std::move(chosen.error()));
  // When the dialog yields no folder, the reply is JSON null rather than an error.
  if (!*chosen) return OrderedJson(nullptr);
  return OrderedJson(to_valid_utf8(**chosen));
}

}  // namespace tandrel::project
