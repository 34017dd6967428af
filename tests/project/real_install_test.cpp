// One real `npm install` of the package the executable writes (it compiles better-sqlite3, so it
// takes about a minute): the lock we ship installs cleanly and the native module loads.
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

TEST(McpPackageRealInstall, WrittenPackageInstallsAndItsNativeModuleLoads) {
  TempDir data;
  TempDir work;
  const fs::path project = work.path() / "app";
  fs::create_directories(project);
  const fs::path package = project / ".tandrel/mcp-server";
  HostClient host({{"XDG_DATA_HOME", data.path().string()}});
  auto reply = host.call("open_workspace", {{"path", project.string()}}, std::chrono::minutes(4));
  ASSERT_TRUE(reply.ok) << reply.error;
  ASSERT_FALSE(fs::exists(package / ".install-error.txt")) << read_text(package / ".install-error.txt");
  EXPECT_TRUE(fs::exists(package / "node_modules/.tandrel-install-stamp"));
  EXPECT_TRUE(fs::exists(package / "node_modules/.bin/tsx"));

  process::RunOptions options;
  options.cwd = package;
  auto loaded = process::run_process(
      "node", {"--input-type=module", "-e",
               "import Database from 'better-sqlite3'; const db = new Database(':memory:');"
               "console.log(db.prepare('select 40 + 2 as n').get().n);"},
      options);
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_TRUE(loaded->success()) << loaded->err;
  EXPECT_EQ(loaded->out, "42\n");

  // With the install in place, the next open installs nothing and keeps the stamp.
  const auto stamp = read_text(package / "node_modules/.tandrel-install-stamp");
  auto again = host.call("open_workspace", {{"path", project.string()}}, std::chrono::minutes(1));
  ASSERT_TRUE(again.ok) << again.error;
  EXPECT_EQ(read_text(package / "node_modules/.tandrel-install-stamp"), stamp);
}

}  // namespace
}  // namespace tandrel
