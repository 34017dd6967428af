// Command handlers of the files area: the project's file tree and the editor's reads and saves.
#pragma once

#include "lib/command.h"

namespace tandrel::files {

CommandResult list_files(const CommandContext& ctx, const Json& args);
CommandResult create_file(const CommandContext& ctx, const Json& args);
CommandResult create_folder(const CommandContext& ctx, const Json& args);
CommandResult rename_path(const CommandContext& ctx, const Json& args);
CommandResult delete_path(const CommandContext& ctx, const Json& args);
CommandResult read_file(const CommandContext& ctx, const Json& args);
CommandResult write_file(const CommandContext& ctx, const Json& args);

}  // namespace tandrel::files
