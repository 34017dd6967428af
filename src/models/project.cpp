/*
 * Turns the project records into JSON objects with camelCase keys, whose members keep the order
 * they are assigned in. The open result nests the other two under "project" and "summary".
 */
#include "models/project.h"

namespace tandrel::models {

OrderedJson to_json(const Project& project) {
  OrderedJson out = OrderedJson::object();
  // Every field is written, empty strings included.
  out["id"] = project.id;
  out["name"] = project.name;
  out["path"] = project.path;
  out["framework"] = project.framework;
  out["packageManager"] = project.package_manager;
  out["createdAt"] = project.created_at;
  out["updatedAt"] = project.updated_at;
  out["lastOpenedAt"] = project.last_opened_at;
  return out;
}

OrderedJson to_json(const ProjectSummary& summary) {
  OrderedJson scripts = OrderedJson::object();
  // The map iterates in ascending byte order of names, so the scripts object lists them that way.
  for (const auto& [name, command] : summary.scripts) scripts[name] = command;
  OrderedJson out = OrderedJson::object();
  out["path"] = summary.path;
  out["name"] = summary.name;
  out["isGitRepo"] = summary.is_git_repo;
  out["framework"] = summary.framework;
  out["packageManager"] = summary.package_manager;
  out["languages"] = summary.languages;
  // Moved in, since the local object is not used again.
  out["scripts"] = std::move(scripts);
  out["testCommands"] = summary.test_commands;
  out["buildCommands"] = summary.build_commands;
  out["importantFiles"] = summary.important_files;
  out["importantDirectories"] = summary.important_directories;
  return out;
}

OrderedJson to_json(const OpenWorkspaceResult& result) {
  OrderedJson out = OrderedJson::object();
  out["project"] = to_json(result.project);
  out["summary"] = to_json(result.summary);
  return out;
}

}  // namespace tandrel::models
