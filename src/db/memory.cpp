// Memory-note commands addressed by project id. The note is written under the process's
// working directory: the command gets no folder, and nothing maps a project id to one.
#include <filesystem>

#include "db/commands.h"
#include "filesystem/memory_notes.h"
#include "lib/fill.h"
#include "lib/path_text.h"
#include "lib/runtime.h"

namespace tandrel::db {

CommandResult create_memory_note(const CommandContext& ctx, const Json& args) {
  const auto& project_id = args.at("projectId").get_ref<const std::string&>();
  const auto& title = args.at("title").get_ref<const std::string&>();
  const auto& content = args.at("content").get_ref<const std::string&>();
  // The title becomes a file name: a NUL would end it early at the system call.
  if (auto usable = check_path_text(title); !usable) return fail(std::move(usable.error()));
  // The same naming as the memory screen's notes: two titles never share a file, and a title
  // that cannot be a file name of its own is refused rather than bent into another's.
  auto named = filesystem::memory_note_file_name(title);
  if (!named) return fail(std::move(named.error()));
  const std::string& file_name = *named;
  const std::string relative = fill(".tandrel/memory/{}", file_name);
  // The same folder rules as every other note save: real folders only, never through a link,
  // and the old note whole if the save fails.
  auto written = ctx.runtime.run_blocking(
      [&] { return filesystem::write_note_file(std::filesystem::path("."), file_name, content); });
  if (!written) return fail(written.error());
  return OrderedJson(fill("{}:{}", project_id, relative));
}

CommandResult search_memory(const CommandContext&, const Json&) { return OrderedJson::array(); }

CommandResult index_memory(const CommandContext&, const Json&) { return OrderedJson(nullptr); }

}  // namespace tandrel::db
