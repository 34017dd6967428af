// The records kept about an opened project, as the front end receives them.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "lib/json.h"

namespace tandrel::models {

struct Project {
  std::string id;  // a fresh random UUID on every open
  std::string name;
  std::string path;
  std::string framework;
  std::string package_manager;
  std::string created_at;
  std::string updated_at;
  std::string last_opened_at;
};

// What a scan of the project folder found.
struct ProjectSummary {
  std::string path;
  std::string name;
  bool is_git_repo = false;
  std::string framework;
  std::string package_manager;
  std::vector<std::string> languages;         // ascending byte order
  std::map<std::string, std::string> scripts;  // ascending byte order of the names
  std::vector<std::string> test_commands;
  std::vector<std::string> build_commands;
  std::vector<std::string> important_files;        // walk order
  std::vector<std::string> important_directories;  // walk order
};

struct OpenWorkspaceResult {
  Project project;
  ProjectSummary summary;
};

// The records with their members in the order the front end expects.
OrderedJson to_json(const Project& project);
OrderedJson to_json(const ProjectSummary& summary);
OrderedJson to_json(const OpenWorkspaceResult& result);

}  // namespace tandrel::models
