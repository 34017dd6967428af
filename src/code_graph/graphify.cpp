#include "code_graph/graphify.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "code_graph/commands.h"
#include "files/file_io.h"
#include "project/hidden_folder.h"
#include "files/link_safe.h"
#include "project/project_programs.h"
#include "files/project_root.h"
#include "lib/fill.h"
#include "lib/process.h"
#include "lib/runtime.h"
#include "lib/text.h"
#include "lib/utf8.h"

namespace tandrel::code_graph {

namespace fs = std::filesystem;

namespace {

constexpr const char* kAgentsFile = "AGENTS.md";
// Building the graph of a large project takes minutes; a run past this is stuck, and the set-up
// answers an error rather than never.
constexpr std::chrono::milliseconds kGraphifyTimeLimit = std::chrono::minutes(15);
// The tool's words are shown to the user as the set-up's answer; more than this is no message.
constexpr std::size_t kGraphifyOutputCap = 1024 * 1024;

// Trailing Unicode white space removed; the start is kept as it is.
std::string_view trim_end(std::string_view s) {
  const auto kept = trim_space(s);
  if (kept.empty()) return {};
  return s.substr(0, static_cast<std::size_t>(kept.data() + kept.size() - s.data()));
}

// AGENTS.md as text: a missing file is empty; any other failure (no permission, a folder, a
// FIFO or device, a file above the size limit, bytes that are not UTF-8) is an error, so that a
// file we cannot read is never replaced.
Result<std::string> read_agents(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 && errno == ENOENT) return std::string();
  if (S_ISDIR(st.st_mode)) return fail(files::errno_text(EISDIR));  // what opening it for the write would say
  auto text = files::read_regular_file(AT_FDCWD, file.c_str());
  if (!text) {
    if (text.error() == files::kNotAFile) return fail(fill("{} is not a regular file", files::path_to_text(file)));
    return text;
  }
  if (!is_valid_utf8(*text)) return fail(files::kNotUtf8);
  return text;
}

// Where AGENTS.md is written: the file in the root, or, when it is a link, its target, but only
// while that target lies inside the project (a cloned project could otherwise have us append to
// any file of the user's).
Result<fs::path> agents_write_target(const fs::path& root) {
  const fs::path file = root / kAgentsFile;
  std::error_code ec;
  if (!fs::is_symlink(file, ec)) return file;
  const fs::path target = fs::weakly_canonical(file, ec);
  if (ec) return fail(files::os_error_text(ec));
  const auto rel = target.lexically_relative(root);
  if (rel.empty() || *rel.begin() == "..") {
    return fail(fill("{} links outside the project; Tandrel does not write through it", files::path_to_text(file)));
  }
  return target;
}

std::string status_in_words(const process::ProcessOutput& out) {
  if (out.exit_code) return std::to_string(*out.exit_code);
  if (out.signal) {
    const char* name = sigabbrev_np(*out.signal);
    return name != nullptr ? fill("signal {} (SIG{})", std::to_string(*out.signal), name)
                           : fill("signal {}", std::to_string(*out.signal));
  }
  return "unknown";
}

}  // namespace

std::optional<std::string> agents_text_with_section(std::string_view current, std::string_view header,
                                                    std::string_view section) {
  if (current.find(kGraphifyMarker) != std::string_view::npos) return std::nullopt;
  const auto kept = trim_end(current);
  if (kept.empty()) return fill("{}{}", header, section);
  return fill("{}\n{}", kept, section);
}

Result<std::string> run_graphify_command(const fs::path& root, std::string_view program) {
  std::error_code ec;
  const fs::path graph = root / ".graphify";
  const char* verb = fs::exists(graph / "graph.json", ec) || fs::exists(graph / "db.sqlite", ec) ? "update" : "run";
  auto options = project::project_run_options(root);
  options.time_limit = kGraphifyTimeLimit;
  options.output_cap = kGraphifyOutputCap;
  options.error_cap = process::kErrorTextCap;
  auto run = process::run_process(program, {verb, "."}, options);
  if (!run) return fail(std::move(run.error()));
  if (run->success()) {
    const std::string out(trim_space(to_valid_utf8(run->out)));
    return out.empty() ? std::string("Graphify installed") : out;
  }
  const std::string err(trim_space(to_valid_utf8(run->err)));
  if (!err.empty()) return fail(err);
  return fail(fill("Graphify exited with status {}", status_in_words(*run)));
}

Result<std::string> install_graphify_blocking(std::string_view text) {
  auto root = files::canonical_project_root(text);
  if (!root) return fail(std::move(root.error()));

  auto header = project::resource_text("project/agents-header.md");
  if (!header) return fail(std::move(header.error()));
  auto section = project::resource_text("project/agents-graphify-section.md");
  if (!section) return fail(std::move(section.error()));

  auto current = read_agents(*root / kAgentsFile);
  if (!current) return fail(std::move(current.error()));
  if (auto updated = agents_text_with_section(*current, *header, *section)) {
    auto target = agents_write_target(*root);
    if (!target) return fail(std::move(target.error()));
    auto folder = files::open_folder(target->parent_path());
    if (!folder) return fail(std::move(folder.error()));
    if (auto wrote = files::replace_file(*folder, target->filename().native(), *updated); !wrote) {
      return fail(std::move(wrote.error()));
    }
  }

  std::error_code ec;
  fs::create_directories(*root / ".graphify", ec);
  if (ec) return fail(files::os_error_text(ec));

  if (auto first = run_graphify_command(*root, "plumtaro-graphify.cmd")) return first;
  auto second = run_graphify_command(*root, "plumtaro-graphify");
  if (second) return second;
  return fill("Graphify instructions were installed, but the graph command could not run: {}", second.error());
}

CommandResult install_graphify(const CommandContext& ctx, const Json& args) {
  std::string text = args.at("projectPath").get<std::string>();
  auto reply = ctx.runtime.run_blocking([text = std::move(text)] { return install_graphify_blocking(text); });
  if (!reply) return fail(std::move(reply.error()));
  return OrderedJson(std::move(*reply));
}

}  // namespace tandrel::code_graph
