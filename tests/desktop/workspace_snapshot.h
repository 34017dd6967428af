// A saved workspace of one project with plain shell panes (one, or as many as asked for), as
// the page stores it, for tests and benchmarks that restore it into the app's page.
#pragma once

#include <string>
#include <vector>

#include "lib/json.h"

namespace tandrel::test {

// Pane i is titled "Shell i+1", so ids {a, b, c} give Shell 1 to Shell 3; the same pane array is
// stored both at top level and in the single workspaceHistory entry, and layoutCount equals the
// pane count in both places.
inline Json shell_workspace(const std::vector<std::string>& pane_ids, const std::string& project_id,
                            const std::string& folder, const std::string& shell) {
  // One fixed timestamp is used as created, updated and last-opened time, so the same arguments
  // always produce the same JSON.
  const std::string t = "2026-12-16T00:00:00.000Z";
  Json panes = Json::array();
  for (std::size_t i = 0; i < pane_ids.size(); ++i) {
    // Every pane sits in workspace "main", tab "main-build", starts idle and uses the given folder
    // and shell.
    panes.push_back({{"id", pane_ids[i]}, {"workspaceId", "main"}, {"tabId", "main-build"},
                     {"title", "Shell " + std::to_string(i + 1)}, {"cwd", folder}, {"shell", shell},
                     {"status", "idle"}});
  }
  // The project record is built once and reused in the history entry so both copies match.
  Json proj = {{"id", project_id}, {"name", "demo"}, {"path", folder}, {"framework", "unknown"},
               {"packageManager", "unknown"}, {"createdAt", t}, {"updatedAt", t}, {"lastOpenedAt", t}};
  Json summary = {{"name", "demo"}, {"path", folder}};
  return {{"view", "workspace"}, {"project", proj}, {"projectSummary", summary},
          {"workspaceHistory", Json::array({{{"project", proj}, {"summary", summary}, {"layoutCount", panes.size()},
                                             {"agents", Json::array()}, {"panes", panes}}})},
          {"layoutCount", panes.size()}, {"terminalLayout", "auto"}, {"rightDockTab", "commander"},
          {"promptHistory", Json::array()}, {"previewUrl", ""}, {"previewDraftUrl", "http://localhost:5173"},
          {"missions", Json::array()}, {"tasks", Json::array()}, {"agents", Json::array()},
          {"panes", panes}};
}

// The single id becomes a one-element list, giving layoutCount 1.
inline Json one_shell_workspace(const std::string& pane_id, const std::string& project_id,
                                const std::string& folder, const std::string& shell) {
  return shell_workspace({pane_id}, project_id, folder, shell);
}

}  // namespace tandrel::test
