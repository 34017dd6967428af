// Command handlers of the filesystem area.
#pragma once

#include "lib/command.h"

namespace tandrel::filesystem {

CommandResult open_project(const CommandContext& ctx, const Json& args);
CommandResult open_workspace(const CommandContext& ctx, const Json& args);
CommandResult pick_project_directory(const CommandContext& ctx, const Json& args);
CommandResult list_files(const CommandContext& ctx, const Json& args);
CommandResult create_file(const CommandContext& ctx, const Json& args);
CommandResult create_folder(const CommandContext& ctx, const Json& args);
CommandResult rename_path(const CommandContext& ctx, const Json& args);
CommandResult delete_path(const CommandContext& ctx, const Json& args);
CommandResult read_file(const CommandContext& ctx, const Json& args);
CommandResult write_file(const CommandContext& ctx, const Json& args);
CommandResult list_memory_notes(const CommandContext& ctx, const Json& args);
CommandResult read_memory_note(const CommandContext& ctx, const Json& args);
CommandResult write_memory_note(const CommandContext& ctx, const Json& args);
CommandResult export_review_report(const CommandContext& ctx, const Json& args);
CommandResult install_graphify(const CommandContext& ctx, const Json& args);

}  // namespace tandrel::filesystem
