// A saved workspace of one project with a single plain shell pane, as the page stores it, for
// tests and benchmarks that restore it into the app's page.
#pragma once

#include <string>

#include "lib/json.h"

namespace tandrel::test {

inline Json one_shell_workspace(const std::string& pane_id, const std::string& project_id,
                                const std::string& folder, const std::string& shell) {
  const std::string t = "2026-12-16T00:00:00.000Z";
  Json pane = {{"id", pane_id}, {"workspaceId", "main"}, {"tabId", "main-build"}, {"title", "Shell 1"},
               {"cwd", folder}, {"shell", shell}, {"status", "idle"}};
  Json proj = {{"id", project_id}, {"name", "demo"}, {"path", folder}, {"framework", "unknown"},
               {"packageManager", "unknown"}, {"createdAt", t}, {"updatedAt", t}, {"lastOpenedAt", t}};
  Json summary = {{"name", "demo"}, {"path", folder}};
  return {{"view", "workspace"}, {"project", proj}, {"projectSummary", summary},
          {"workspaceHistory", Json::array({{{"project", proj}, {"summary", summary}, {"layoutCount", 1},
                                             {"agents", Json::array()}, {"panes", Json::array({pane})}}})},
          {"layoutCount", 1}, {"terminalLayout", "auto"}, {"rightDockTab", "commander"},
          {"promptHistory", Json::array()}, {"previewUrl", ""}, {"previewDraftUrl", "http://localhost:5173"},
          {"missions", Json::array()}, {"tasks", Json::array()}, {"agents", Json::array()},
          {"panes", Json::array({pane})}};
}

}  // namespace tandrel::test
