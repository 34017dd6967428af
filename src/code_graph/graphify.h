// Set-up of the code-graph tool: its instructions for agents in AGENTS.md, its `.graphify`
// folder, and one run of the tool to build or refresh the graph.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "lib/result.h"

namespace tandrel::code_graph {

// The marker whose presence anywhere in AGENTS.md means the section is already there.
inline constexpr std::string_view kGraphifyMarker = "## Graphify First";

// The whole set-up for the project path text; the reply is the tool's output, or a note that
// the instructions were installed but the tool could not run. An AGENTS.md that exists but
// cannot be read as UTF-8 text fails the set-up and is left as it is.
Result<std::string> install_graphify_blocking(std::string_view text);

// Runs `program` ("update" once `.graphify` holds a graph, else "run", then ".") in `root`.
// The reply is its trimmed standard output ("Graphify installed" when empty); a failure is its
// trimmed standard error, or "Graphify exited with status {}" when it printed nothing.
Result<std::string> run_graphify_command(const std::filesystem::path& root, std::string_view program);

// The new AGENTS.md text for the current one (nullopt when it already has the section).
std::optional<std::string> agents_text_with_section(std::string_view current, std::string_view header,
                                                    std::string_view section);

}  // namespace tandrel::code_graph
