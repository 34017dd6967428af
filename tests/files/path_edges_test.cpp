// Hostile input at the edge, through the host as the page reaches it: a path holding NUL is
// refused by every command that takes one before anything touches the disk.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "lib/path_text.h"
#include "support/host_client.h"
#include "support/temp_dir.h"

namespace tandrel {
namespace {

namespace fs = std::filesystem;
using test::HostClient;
using test::read_text;
using test::TempDir;

// Every entry below `root`, relative, sorted: what a refused command must leave as it was.
std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> entries;
  for (const auto& e : fs::recursive_directory_iterator(root)) entries.push_back(fs::relative(e.path(), root).string());
  std::sort(entries.begin(), entries.end());
  return entries;
}

TEST(PathsHoldingNul, EveryCommandThatTakesAPathRefusesThemAndTouchesNothing) {
  TempDir dir;
  TempDir data;
  const fs::path project = dir.path() / "project";
  dir.write("project/keep.txt", "kept");
  dir.write("project/sub/x.txt", "x");
  dir.write("project/package.json", R"({"scripts":{"test":"t"}})");
  const std::vector<std::string> before = tree(project);

  // The text before the NUL names the whole project: acting on it is the fault.
  const std::string p = project.string() + std::string(1, '\0') + "/sub/x.txt";
  const std::string whole = project.string();
  struct Case {
    std::string cmd;
    Json args;
  } cases[] = {
      {"delete_path", {{"path", p}}},
      {"read_file", {{"path", p}}},
      {"write_file", {{"path", p}, {"content", "overwritten"}}},
      {"create_file", {{"path", p}}},
      {"create_folder", {{"path", p}}},
      {"rename_path", {{"oldPath", p}, {"newPath", whole + "-moved"}}},
      {"rename_path", {{"oldPath", whole + "/keep.txt"}, {"newPath", p}}},
      {"list_files", {{"projectId", "p1"}, {"path", p}}},
      {"open_project", {{"path", p}}},
      {"open_workspace", {{"path", p}}},
      {"scan_project", {{"path", p}}},
      {"detect_package_manager", {{"path", p}}},
      {"list_memory_notes", {{"projectPath", p}, {"query", ""}}},
      {"read_memory_note", {{"projectPath", p}, {"title", "n"}}},
      {"write_memory_note", {{"projectPath", p}, {"title", "n"}, {"content", "c"}}},
      {"export_review_report", {{"projectPath", p}, {"title", "r"}, {"content", "c"}}},
      {"install_graphify", {{"projectPath", p}}},
      {"git_status", {{"path", p}}},
      {"git_diff", {{"path", p}}},
      {"git_diff_stat", {{"path", p}}},
      {"git_changed_files", {{"path", p}}},
      {"list_skills", {{"projectPath", p}}},
      {"list_anthropic_skills", {{"projectPath", p}}},
      {"install_anthropic_skill", {{"projectPath", p}, {"sourceRelativePath", "skills/x"}}},
      {"install_anthropic_skill", {{"projectPath", whole}, {"sourceRelativePath", "skills/x" + std::string(1, '\0') + "/.."}}},
  };
  HostClient host({{"XDG_DATA_HOME", data.path().string()}});
  for (const auto& c : cases) {
    auto r = host.call(c.cmd, c.args);
    EXPECT_FALSE(r.ok) << c.cmd;
    EXPECT_NE(r.error.find(kPathHoldsNul), std::string::npos) << c.cmd << ": " << r.error;
    EXPECT_EQ(tree(project), before) << c.cmd;
  }
  EXPECT_EQ(read_text(project / "keep.txt"), "kept");
  EXPECT_EQ(read_text(project / "sub/x.txt"), "x");
  EXPECT_FALSE(fs::exists(whole + "-moved"));
  // The same commands still work on the path without the NUL.
  EXPECT_TRUE(host.call("read_file", {{"path", whole + "/sub/x.txt"}}).ok);
}

}  // namespace
}  // namespace tandrel
