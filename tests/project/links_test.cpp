// A project may ship `.tandrel` entries as symbolic links; opening it must never write through
// them to files outside the project.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "project/project_fixtures.h"
#include "support/host_client.h"
#include "support/temp_dir.h"

namespace tandrel {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using test::HostClient;
using test::read_text;
using test::StandIns;
using test::TempDir;

// The time limit given to each open_workspace call in this file.
constexpr auto kOpenTimeout = std::chrono::seconds(60);

// Every file under `dir` with its content.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  // Keys are paths relative to `dir`, and folders get a trailing slash with empty content, so
  // comparing two snapshots catches a changed file, a new file and a new empty folder alike.
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    // is_regular_file follows links, so a link to a file is recorded with its target's text;
    // entries that are neither files nor folders are left out.
    if (entry.is_regular_file()) out[entry.path().lexically_relative(dir).string()] = read_text(entry.path());
    else if (entry.is_directory()) out[entry.path().lexically_relative(dir).string() + "/"] = "";
  }
  return out;
}

// Members are built in declaration order, so `work` exists before `standins` and `project` use it;
// `data` becomes XDG_DATA_HOME and `outside` holds the only targets the links point at.
struct Fixture {
  TempDir data;
  TempDir work;
  TempDir outside;
  StandIns standins{work};
  fs::path project = work.path() / "app";

  Fixture() {
    fs::create_directories(project);
    test::add_stand_in_npm(standins);
    // These outside files are the targets the links point at; each test compares snapshots of this
    // folder taken before and after the open.
    outside.write("bashrc", "export KEEP=1\n");
    outside.write("mcp/db.ts", "mine\n");
  }
  HostClient::Env env() const { return {{"XDG_DATA_HOME", data.path().string()}, {"PATH", standins.path_value()}}; }
};

TEST(HiddenFolderLinks, LinkedFoldersAreRefusedAndOutsideFilesStayUnchanged) {
  struct Case {
    std::string link;    // relative to the project
    std::string target;  // relative to the outside folder
    std::string refused; // the folder named in the refusal
  };
  // Each case links a different level of the hidden folder; an empty target makes the link point
  // at the outside folder itself.
  const std::vector<Case> cases{
      {".tandrel", "", ".tandrel"},
      {".tandrel/mcp-server", "", ".tandrel/mcp-server"},
      {".tandrel/mcp-server/mcp", "mcp", ".tandrel/mcp-server/mcp"},
  };
  for (const auto& c : cases) {
    // A fresh Fixture per case, so nothing one open leaves behind reaches the next case.
    Fixture f;
    // Creates the link's parents as real folders, so in the deepest case only `mcp` is a link.
    fs::create_directories((f.project / c.link).parent_path());
    fs::create_symlink(f.outside.path() / c.target, f.project / c.link);
    const auto before = snapshot(f.outside.path());
    HostClient host(f.env());
    auto reply = host.call("open_workspace", {{"path", f.project.string()}}, kOpenTimeout);
    EXPECT_FALSE(reply.ok) << c.link;
    EXPECT_EQ(reply.error, (f.project / c.refused).string() + " is a symbolic link; Tandrel does not write through links");
    EXPECT_EQ(snapshot(f.outside.path()), before) << c.link;
    // An empty log shows npm never ran, so the refusal came before any install step.
    EXPECT_TRUE(f.standins.log_lines().empty()) << c.link;
  }
}

TEST(HiddenFolderLinks, LinkedFilesAreReplacedNeverFollowed) {
  Fixture f;
  fs::create_directories(f.project / ".tandrel/mcp-server/mcp");
  // Each link points at an outside file, so a write that followed any of them would show in the
  // after-snapshot.
  fs::create_symlink(f.outside.path() / "bashrc", f.project / ".tandrel/mcp.json");
  fs::create_symlink(f.outside.path() / "bashrc", f.project / ".tandrel/codex-mcp.toml");
  fs::create_symlink(f.outside.path() / "bashrc", f.project / ".tandrel/mcp-server/package.json");
  fs::create_symlink(f.outside.path() / "mcp/db.ts", f.project / ".tandrel/mcp-server/mcp/db.ts");
  fs::create_symlink(f.outside.path() / "bashrc", f.project / ".tandrel/mcp-server/.install-error.txt");
  // The target does not exist; a write through this dangling link would create it, which the last
  // check catches.
  fs::create_symlink(f.outside.path() / "created-by-open", f.project / ".tandrel/config.json");
  const auto before = snapshot(f.outside.path());

  HostClient host(f.env());
  auto reply = host.call("open_workspace", {{"path", f.project.string()}}, kOpenTimeout);
  // Stops here on failure, since the checks below read files the open writes.
  ASSERT_TRUE(reply.ok) << reply.error;
  EXPECT_EQ(snapshot(f.outside.path()), before);
  // Each of these four must now be a real file in the project, replacing the link rather than
  // following it.
  for (const char* name : {"mcp.json", "codex-mcp.toml", "mcp-server/package.json", "mcp-server/mcp/db.ts"}) {
    const auto file = f.project / ".tandrel" / name;
    EXPECT_FALSE(fs::is_symlink(file)) << name;
    EXPECT_TRUE(fs::is_regular_file(file)) << name;
  }
  EXPECT_THAT(read_text(f.project / ".tandrel/mcp.json"), HasSubstr("\"mcpServers\""));
  // A config.json link, even a dangling one, counts as the user's file and is left alone.
  EXPECT_TRUE(fs::is_symlink(f.project / ".tandrel/config.json"));
  EXPECT_FALSE(fs::exists(f.outside.path() / "created-by-open"));
}

TEST(HiddenFolderLinks, LinkedNoteFoldersStillCount) {
  // A memory folder linked to a real folder is an existing folder; nothing is written into it.
  Fixture f;
  fs::create_directories(f.project / ".tandrel");
  fs::create_directories(f.outside.path() / "notes");
  // Only `memory` is a link; `.tandrel` above it is a real folder.
  fs::create_symlink(f.outside.path() / "notes", f.project / ".tandrel/memory");
  HostClient host(f.env());
  auto reply = host.call("open_workspace", {{"path", f.project.string()}}, kOpenTimeout);
  ASSERT_TRUE(reply.ok) << reply.error;
  EXPECT_TRUE(fs::is_empty(f.outside.path() / "notes"));
}

}  // namespace
}  // namespace tandrel
