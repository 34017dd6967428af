/*
 * Turns both skill records into JSON objects with camelCase keys in assignment order. The
 * repository form carries source paths and whether the skill is installed, in place of a path and
 * a scope.
 */
#include "models/skill_manifest.h"

namespace tandrel::models {

OrderedJson to_json(const SkillManifest& skill) {
  OrderedJson j = OrderedJson::object();
  j["name"] = skill.name;
  j["description"] = skill.description;
  j["path"] = skill.path;
  j["relativePath"] = skill.relative_path;
  j["scope"] = skill.scope;
  return j;
}

OrderedJson to_json(const AnthropicSkillManifest& skill) {
  OrderedJson j = OrderedJson::object();
  j["name"] = skill.name;
  j["description"] = skill.description;
  j["sourcePath"] = skill.source_path;
  j["sourceRelativePath"] = skill.source_relative_path;
  j["installed"] = skill.installed;
  return j;
}

}  // namespace tandrel::models
