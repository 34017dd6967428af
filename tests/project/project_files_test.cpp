// Project files that never end (a link to /dev/zero) or never open (a FIFO), where the scan, the
// open and the code-graph set-up read them: each command answers, with its error where the file
// is needed, and the host goes on answering.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "project/project_fixtures.h"
#include "support/host_client.h"
#include "support/temp_dir.h"

namespace tandrel {
namespace {

namespace fs = std::filesystem;
using test::HostClient;
using test::TempDir;

// A project file linked to /dev/zero or made a FIFO: each command answers (with its error where
// the file is needed) and the host goes on.
TEST(ProjectFilesThatNeverEnd, AreAnsweredAndTheHostGoesOn) {
  struct Plant {
    std::string name;
    std::string file;  // relative to the project
    bool fifo;         // else a link to /dev/zero
  } plants[] = {
      {"package.json fifo", "package.json", true},
      {"package.json /dev/zero", "package.json", false},
      {"AGENTS.md fifo", "AGENTS.md", true},
      {"AGENTS.md /dev/zero", "AGENTS.md", false},
  };
  for (const auto& plant : plants) {
    TempDir dir;
    TempDir data;
    const fs::path project = dir.path() / "project";
    fs::create_directories(project);
    if (plant.fifo) {
      ASSERT_EQ(::mkfifo((project / plant.file).c_str(), 0600), 0);
    } else {
      fs::create_symlink("/dev/zero", project / plant.file);
    }
    // No graph tool among the stand-ins: the set-up's own reading of AGENTS.md is what is checked.
    test::StandIns standins(dir);
    test::add_stand_in_npm(standins);
    HostClient host({{"XDG_DATA_HOME", data.path().string()}, {"PATH", standins.path_value()}});
    const Json at{{"path", project.string()}};
    for (const char* cmd : {"scan_project", "open_project", "open_workspace"}) {
      auto r = host.call(cmd, at, std::chrono::seconds(120));
      // package.json only gives the scripts: without it the project still opens, with none.
      EXPECT_TRUE(r.ok) << plant.name << " " << cmd << ": " << r.error;
    }
    auto scan = host.call("scan_project", at);
    EXPECT_EQ(scan.value.value("scripts", Json::object()), Json::object()) << plant.name;

    auto graph = host.call("install_graphify", {{"projectPath", project.string()}}, std::chrono::seconds(60));
    if (plant.file == "AGENTS.md") {
      EXPECT_EQ(graph.error, (project / "AGENTS.md").string() + " is not a regular file") << plant.name;
      EXPECT_EQ(plant.fifo ? fs::is_fifo(project / "AGENTS.md") : fs::is_symlink(project / "AGENTS.md"), true);
    } else {
      EXPECT_TRUE(graph.ok) << plant.name << ": " << graph.error;
    }
    auto read = host.call("read_file", {{"path", (project / plant.file).string()}});
    EXPECT_EQ(read.error, "Path is not a file") << plant.name;
    auto write = host.call("write_file", {{"path", (project / plant.file).string()}, {"content", "{}"}});
    EXPECT_EQ(write.error, "Path is not a file") << plant.name;
    // Still answering.
    EXPECT_TRUE(host.call("detect_shells").ok) << plant.name;
  }
}

// A package.json nested far deeper than any real manifest is read as no manifest: the scan and the
// open answer, with no scripts, instead of overflowing the stack.
TEST(ProjectFilesThatNeverEnd, AManifestNestedTooDeepGivesNoScripts) {
  TempDir dir;
  TempDir data;
  const fs::path project = dir.path() / "project";
  fs::create_directories(project);
  const std::size_t depth = 100000;
  dir.write("project/package.json", "{\"scripts\":" + std::string(depth, '[') + std::string(depth, ']') + "}");
  test::StandIns standins(dir);
  test::add_stand_in_npm(standins);
  HostClient host({{"XDG_DATA_HOME", data.path().string()}, {"PATH", standins.path_value()}});
  const Json at{{"path", project.string()}};
  for (const char* cmd : {"scan_project", "open_project"}) {
    auto r = host.call(cmd, at, std::chrono::seconds(120));
    ASSERT_TRUE(r.ok) << cmd << ": " << r.error;
    if (std::string(cmd) == "scan_project") {
      EXPECT_EQ(r.value.value("scripts", Json::object()), Json::object());
    }
  }
  EXPECT_TRUE(host.call("detect_shells").ok);
}

}  // namespace
}  // namespace tandrel
