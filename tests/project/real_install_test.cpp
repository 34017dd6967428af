// An open on a machine like a user's: no npm, no compiler, a fresh home folder, only node and git
// on PATH. The modules the open puts in place load, native module included.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "lib/process.h"
#include "support/host_client.h"
#include "support/temp_dir.h"

namespace tandrel {
namespace {

namespace fs = std::filesystem;
using test::HostClient;
using test::read_text;
using test::TempDir;

TEST(McpPackageOffline, AnOpenWithoutNpmOrCompilerGivesModulesThatLoad) {
  TempDir data, work, home, bin;
  for (const char* program : {"node", "git"}) {
    auto found = process::find_program(program);
    ASSERT_TRUE(found.has_value()) << program;
    fs::create_symlink(*found, bin.path() / program);
  }
  const fs::path project = work.path() / "app";
  fs::create_directories(project);
  const fs::path package = project / ".tandrel/mcp-server";
  HostClient host({{"XDG_DATA_HOME", data.path().string()}, {"HOME", home.path().string()}, {"PATH", bin.path().string()}});
  auto reply = host.call("open_workspace", {{"path", project.string()}}, std::chrono::minutes(1));
  ASSERT_TRUE(reply.ok) << reply.error;
  ASSERT_FALSE(fs::exists(package / ".install-error.txt")) << read_text(package / ".install-error.txt");
  EXPECT_TRUE(fs::exists(package / "node_modules/.bin/tsx"));

  process::RunOptions options;
  options.cwd = package;
  options.set_env = {{"PATH", bin.path().string()}, {"HOME", home.path().string()}};
  auto loaded = process::run_process(
      "node", {"--input-type=module", "-e",
               "import Database from 'better-sqlite3'; const db = new Database(':memory:');"
               "console.log(db.prepare('select 40 + 2 as n').get().n);"},
      options);
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_TRUE(loaded->success()) << loaded->err;
  EXPECT_EQ(loaded->out, "42\n");
}

}  // namespace
}  // namespace tandrel
