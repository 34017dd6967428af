// Memory-note commands addressed by project id. The note is written under the process's
// working directory: the command gets no folder, and nothing maps a project id to one.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "db/commands.h"
#include "lib/unique_fd.h"
#include "filesystem/project_root.h"
#include "lib/fill.h"
#include "lib/runtime.h"

namespace tandrel::db {

namespace {

// Both slashes and the colon become "-", so no title can leave the memory folder.
std::string safe_title(std::string_view title) {
  std::string out(title);
  for (char& c : out) {
    if (c == '/' || c == ':' || c == '\\') c = '-';
  }
  return out;
}

std::string last_os_error() { return filesystem::os_error_text(std::error_code(errno, std::system_category())); }

// Creates or truncates `path` and writes all of `content`; no folder is created.
Status write_whole_file(const std::string& path, std::string_view content) {
  UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (file.get() < 0) return fail(last_os_error());
  while (!content.empty()) {
    const ssize_t n = ::write(file.get(), content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error());
    }
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

CommandResult create_memory_note(const CommandContext& ctx, const Json& args) {
  const auto& project_id = args.at("projectId").get_ref<const std::string&>();
  const auto& title = args.at("title").get_ref<const std::string&>();
  const auto& content = args.at("content").get_ref<const std::string&>();
  // A NUL would end the name early at the system call and write some other file.
  if (title.find('\0') != std::string::npos) return fail("file name contained an unexpected NUL byte");
  const std::string relative = fill(".tandrel/memory/{}.md", safe_title(title));
  auto written = ctx.runtime.run_blocking([&] { return write_whole_file(relative, content); });
  if (!written) return fail(written.error());
  return OrderedJson(fill("{}:{}", project_id, relative));
}

CommandResult search_memory(const CommandContext&, const Json&) { return OrderedJson::array(); }

CommandResult index_memory(const CommandContext&, const Json&) { return OrderedJson(nullptr); }

}  // namespace tandrel::db
