// The skill records: a skill found in a project, and one offered by the public repository.
#pragma once

#include <string>

#include "lib/json.h"

namespace tandrel::models {

struct SkillManifest {
  std::string name;
  std::string description;
  std::string path;           // the SKILL.md as found (not made canonical)
  std::string relative_path;  // relative to the base folder, "/" separated
  std::string scope;          // "system" or "workspace"
};

struct AnthropicSkillManifest {
  std::string name;
  std::string description;
  std::string source_path;
  std::string source_relative_path;
  bool installed = false;
};

OrderedJson to_json(const SkillManifest& skill);
OrderedJson to_json(const AnthropicSkillManifest& skill);

}  // namespace tandrel::models
