// Setting up the code-graph tool: the AGENTS.md section, `.graphify`, and the tool run by a
// stand-in first on PATH.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "project/project_fixtures.h"
#include "support/host_client.h"
#include "support/temp_dir.h"

namespace tandrel {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using test::HostClient;
using test::read_text;
using test::StandIns;
using test::TempDir;

// The exact text the install appends; its leading newline leaves one blank line after the last
// non-blank line of the existing file.
const std::string kSection =
    "\n"
    "## Graphify First\n"
    "\n"
    "This repository uses graphify to save context and avoid broad source reads.\n"
    "\n"
    "Before reading, searching, or summarizing broad project context:\n"
    "\n"
    "1. If `.graphify/` exists, refresh it first.\n"
    "   - On PowerShell, prefer `plumtaro-graphify.cmd update .` because the `.ps1` shim may be blocked by execution policy.\n"
    "   - Otherwise use `plumtaro-graphify update .`.\n"
    "2. Read `.graphify/graph_report.md` for compact architecture context.\n"
    "3. Prefer graph queries over broad file reads:\n"
    "   - `plumtaro-graphify query \"<question>\"`\n"
    "   - `plumtaro-graphify explain <node>`\n"
    "   - `plumtaro-graphify path <A> <B>`\n"
    "4. Only open full source files when graphify does not contain enough detail for the current task.\n"
    "5. After modifying code, run `plumtaro-graphify.cmd update .` or `plumtaro-graphify update .` again so the graph stays current.\n"
    "\n"
    "For direct, narrow tasks where the exact file is already known, it is acceptable to open that file after the graph report has been checked.\n";

// Reply prefix for the case where the section was written but the tool did not run; the call still
// succeeds.
const std::string kNoTool = "Graphify instructions were installed, but the graph command could not run: ";

struct Fixture {
  TempDir data;
  TempDir work;
  StandIns standins{work};
  fs::path project = work.path() / "app";

  Fixture() { fs::create_directories(project); }
  // A stand-in tool that logs its name, folder and arguments, then behaves as `body` says.
  void add_tool(const std::string& name, const std::string& body) const {
    // Each run appends a line such as "plumtaro-graphify cwd=<project> args=run ." to the shared
    // log, which the tests read back through log_lines().
    standins.add(name, "echo \"$(basename \"$0\") cwd=$PWD args=$*\" >> \"$here/log\"\n" + body);
  }
  HostClient::Env env() const { return {{"XDG_DATA_HOME", data.path().string()}, {"PATH", standins.path_value()}}; }
  test::HostReply install(HostClient& host) const {
    // The path is wrapped in blanks and single quotes, so each install also checks that these are
    // stripped before the project folder is looked up.
    return host.call("install_graphify", {{"projectPath", " '" + project.string() + "' "}}, std::chrono::seconds(60));
  }
};

TEST(Graphify, FirstRunWritesTheSectionAndRunsTheTool) {
  Fixture f;
  // The output is padded with blanks, and the tool creates .graphify itself; the reply is the
  // trimmed "built graph".
  f.add_tool("plumtaro-graphify", "echo '  built graph  '\nmkdir -p .graphify && touch .graphify/graph.json\n");
  HostClient host(f.env());
  auto reply = f.install(host);
  ASSERT_TRUE(reply.ok) << reply.error;
  EXPECT_EQ(reply.value, "built graph");
  // With no AGENTS.md beforehand, the file starts with the "# Codex Project Instructions" heading.
  EXPECT_EQ(read_text(f.project / "AGENTS.md"), "# Codex Project Instructions\n" + kSection);
  EXPECT_TRUE(fs::is_directory(f.project / ".graphify"));

  // The second run leaves AGENTS.md as it is and refreshes the graph.
  auto again = f.install(host);
  ASSERT_TRUE(again.ok) << again.error;
  EXPECT_EQ(read_text(f.project / "AGENTS.md"), "# Codex Project Instructions\n" + kSection);
  // The verb follows the folder: "run" while .graphify is absent, then "update" once the first run
  // has created it. Both runs take place inside the project folder.
  EXPECT_THAT(f.standins.log_lines(), ElementsAre("plumtaro-graphify cwd=" + f.project.string() + " args=run .",
                                                  "plumtaro-graphify cwd=" + f.project.string() + " args=update ."));
}

// Before the section is added, trailing blank lines are trimmed, including Unicode spaces. A file
// that is only blanks gets the heading, and a file that already has the "## Graphify First"
// heading is left unchanged.
TEST(Graphify, SectionJoinsExistingText) {
  struct Case {
    std::string before;
    std::string after;
  };
  const std::vector<Case> cases{
      {"# Rules\nBe kind.\n\n\n  \n", "# Rules\nBe kind.\n" + kSection},
      {"  \n\t\n", "# Codex Project Instructions\n" + kSection},
      {"Rules\n\xC2\xA0\xE3\x80\x80\n", "Rules\n" + kSection},  // no-break and ideographic spaces
      {"Intro\n## Graphify First\n", "Intro\n## Graphify First\n"},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.work.write("app/AGENTS.md", c.before);
    HostClient host(f.env());
    auto reply = f.install(host);
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_EQ(read_text(f.project / "AGENTS.md"), c.after);
  }
}

// The ".cmd" name is tried first, and the plain name only after it fails. A tool that succeeds
// without output gives "Graphify installed". A failure reports trimmed stderr if there is any,
// otherwise the exit status or the signal.
TEST(Graphify, ToolChoiceVerbAndFailures) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> tools;
    std::string graph_file;  // present in .graphify beforehand
    std::string reply;
    std::vector<std::string> runs;
  };
  const std::vector<Case> cases{
      {"no tool", {}, "", kNoTool + "No such file or directory (os error 2)", {}},
      {"the .cmd name first",
       {{"plumtaro-graphify.cmd", "echo from-cmd\n"}, {"plumtaro-graphify", "echo plain\n"}},
       "",
       "from-cmd",
       {"plumtaro-graphify.cmd args=run ."}},
      {"fallback after a failing .cmd",
       {{"plumtaro-graphify.cmd", "echo broken >&2; exit 2\n"}, {"plumtaro-graphify", "\n"}},
       "db.sqlite",
       "Graphify installed",
       {"plumtaro-graphify.cmd args=update .", "plumtaro-graphify args=update ."}},
      {"second failure's stderr", {{"plumtaro-graphify", "echo '  bad input ' >&2; exit 1\n"}}, "", kNoTool + "bad input",
       {"plumtaro-graphify args=run ."}},
      {"silent failure", {{"plumtaro-graphify", "exit 3\n"}}, "", kNoTool + "Graphify exited with status 3",
       {"plumtaro-graphify args=run ."}},
      {"ended by a signal", {{"plumtaro-graphify", "kill -KILL $$\n"}}, "",
       kNoTool + "Graphify exited with status signal 9 (SIGKILL)", {"plumtaro-graphify args=run ."}},
  };
  for (const auto& c : cases) {
    Fixture f;
    for (const auto& [name, body] : c.tools) f.add_tool(name, body);
    // Writing a file is what creates .graphify beforehand; with no file, the folder is absent, so
    // the verb is "run".
    if (!c.graph_file.empty()) f.work.write("app/.graphify/" + c.graph_file, "");
    HostClient host(f.env());
    auto reply = f.install(host);
    ASSERT_TRUE(reply.ok) << c.name << ": " << reply.error;
    EXPECT_EQ(reply.value, c.reply) << c.name;
    std::vector<std::string> runs;
    for (auto line : f.standins.log_lines()) {
      // Removes the " cwd=..." part, whose temporary folder differs for every fixture, leaving
      // only the name and arguments.
      runs.push_back(line.replace(line.find(" cwd="), line.find(" args=") - line.find(" cwd="), ""));
    }
    EXPECT_EQ(runs, c.runs) << c.name;
    // The folder exists after every case, even when no tool ran or every tool failed.
    EXPECT_TRUE(fs::is_directory(f.project / ".graphify")) << c.name;
    EXPECT_EQ(read_text(f.project / "AGENTS.md"), "# Codex Project Instructions\n" + kSection) << c.name;
  }
}

// An AGENTS.md that cannot be read as UTF-8 text, or is a folder, fails the call before anything
// else: no .graphify is created and no tool runs.
TEST(Graphify, UnreadableAgentsFileFailsAndIsKept) {
  struct Case {
    std::string name;
    std::function<void(const Fixture&)> make;
    std::string error;
  };
  const std::vector<Case> cases{
      {"not UTF-8", [](const Fixture& f) { f.work.write("app/AGENTS.md", "caf\xe9 notes\n"); },
       "stream did not contain valid UTF-8"},
      {"a folder", [](const Fixture& f) { fs::create_directories(f.project / "AGENTS.md/inner"); },
       "Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    Fixture f;
    c.make(f);
    f.add_tool("plumtaro-graphify", "echo ran\n");
    HostClient host(f.env());
    auto reply = f.install(host);
    EXPECT_FALSE(reply.ok) << c.name;
    EXPECT_EQ(reply.error, c.error) << c.name;
    EXPECT_FALSE(fs::exists(f.project / ".graphify")) << c.name;
    EXPECT_TRUE(f.standins.log_lines().empty()) << c.name;
  }
  // A separate check confirms that the file whose read failed is left byte for byte as it was.
  Fixture f;
  f.work.write("app/AGENTS.md", "caf\xe9 notes\n");
  HostClient host(f.env());
  f.install(host);
  EXPECT_EQ(read_text(f.project / "AGENTS.md"), "caf\xe9 notes\n");
}

// A link that points outside the project is refused, and its target is left unchanged. A link that
// stays inside the project is followed: the link remains, and the target gets the section while
// keeping its permissions.
TEST(Graphify, AgentsLinkIsWrittenOnlyInsideTheProject) {
  Fixture f;
  TempDir outside;
  outside.write("bashrc", "export KEEP=1\n");
  fs::create_symlink(outside.path() / "bashrc", f.project / "AGENTS.md");
  HostClient host(f.env());
  auto refused = f.install(host);
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error, (f.project / "AGENTS.md").string() + " links outside the project; Tandrel does not write through it");
  EXPECT_EQ(read_text(outside.path() / "bashrc"), "export KEEP=1\n");

  // A link to another file of the project (AGENTS.md -> docs/AGENTS.md) keeps working.
  fs::remove(f.project / "AGENTS.md");
  f.work.write("app/docs/AGENTS.md", "Shared rules.\n");
  fs::create_symlink("docs/AGENTS.md", f.project / "AGENTS.md");
  // Setting owner read and write only, a narrower mode than a fresh file would usually get, makes
  // a rewrite that replaces the file show up as a permissions change.
  fs::permissions(f.project / "docs/AGENTS.md", fs::perms::owner_read | fs::perms::owner_write);
  auto reply = f.install(host);
  ASSERT_TRUE(reply.ok) << reply.error;
  EXPECT_TRUE(fs::is_symlink(f.project / "AGENTS.md"));
  EXPECT_EQ(fs::status(f.project / "docs/AGENTS.md").permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(read_text(f.project / "docs/AGENTS.md"), "Shared rules.\n" + kSection);
}

TEST(Graphify, ProjectPathFailures) {
  Fixture f;
  HostClient host(f.env());
  // No timeout is passed, so the HostClient default applies; the path check fails before anything
  // is written.
  auto reply = host.call("install_graphify", {{"projectPath", "/nonexistent/project"}});
  EXPECT_EQ(reply.error, "Project path is not a directory: /nonexistent/project");
}

}  // namespace
}  // namespace tandrel
