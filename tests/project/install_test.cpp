// When the package's dependencies are installed: once per lock, again after a failure, never
// twice at once for one project, never from a folder the project shipped, and never with npm
// files or programs the project planted.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "project/project_fixtures.h"
#include "support/host_client.h"
#include "support/temp_dir.h"

namespace tandrel {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using test::HostClient;
using test::read_text;
using test::StandIns;
using test::TempDir;

constexpr auto kOpenTimeout = std::chrono::seconds(60);

struct Fixture {
  TempDir data;
  TempDir work;
  StandIns standins{work};
  fs::path project = work.path() / "app";
  fs::path package = project / ".tandrel/mcp-server";

  Fixture() {
    fs::create_directories(project);
    test::add_stand_in_npm(standins);
  }
  HostClient::Env env(const std::string& path) const { return {{"XDG_DATA_HOME", data.path().string()}, {"PATH", path}}; }
  HostClient::Env env() const { return env(standins.path_value()); }
  std::vector<std::string> npm_lines() const {
    std::vector<std::string> out;
    for (const auto& line : standins.log_lines()) {
      if (line.starts_with("npm ")) out.push_back(line);
    }
    return out;
  }
};

void open_ok(HostClient& host, const fs::path& project) {
  auto reply = host.call("open_workspace", {{"path", project.string()}}, kOpenTimeout);
  ASSERT_TRUE(reply.ok) << reply.error;
}

TEST(McpPackageInstall, FailedInstallIsRetriedUntilItSucceeds) {
  Fixture f;
  HostClient host(f.env());
  f.standins.set_mode("fail");
  open_ok(host, f.project);
  EXPECT_EQ(read_text(f.package / ".install-error.txt"),
            "npm install failed for the project-local MCP server.\n\nstdout:\nresolving\n\n\nstderr:\nnetwork down\n\n");
  // The failed install left node_modules behind; it must not count as installed.
  EXPECT_TRUE(fs::exists(f.package / "node_modules/left-behind"));
  EXPECT_FALSE(fs::exists(f.package / "node_modules/.tandrel-install-stamp"));

  open_ok(host, f.project);
  EXPECT_EQ(f.npm_lines().size(), 2u);
  EXPECT_TRUE(fs::exists(f.package / ".install-error.txt"));

  f.standins.set_mode("ok");
  open_ok(host, f.project);
  EXPECT_EQ(f.npm_lines().size(), 3u);
  EXPECT_FALSE(fs::exists(f.package / ".install-error.txt"));
  EXPECT_TRUE(fs::exists(f.package / "node_modules/.tandrel-install-stamp"));

  open_ok(host, f.project);
  EXPECT_EQ(f.npm_lines().size(), 3u);

  // Deleting node_modules makes the next open install again.
  fs::remove_all(f.package / "node_modules");
  open_ok(host, f.project);
  EXPECT_EQ(f.npm_lines().size(), 4u);
}

TEST(McpPackageInstall, NpmMissingLeavesANoteAndTheOpenSucceeds) {
  Fixture f;
  TempDir empty;
  HostClient host(f.env(empty.path().string()));
  open_ok(host, f.project);
  EXPECT_THAT(read_text(f.package / ".install-error.txt"),
              StartsWith("Failed to run npm install for the project-local MCP server: "));
  EXPECT_TRUE(fs::exists(f.project / ".tandrel/mcp.json"));
}

TEST(McpPackageInstall, ConcurrentOpensOfOneProjectRunOneInstall) {
  Fixture f;
  f.standins.set_mode("slow");
  HostClient host(f.env());
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(host.send("open_workspace", {{"path", f.project.string()}}));
  ids.push_back(host.send("open_project", {{"path", f.project.string()}}));
  for (auto id : ids) {
    auto reply = host.wait_reply(id, kOpenTimeout);
    ASSERT_TRUE(reply.has_value());
    EXPECT_TRUE(reply->ok) << reply->error;
  }
  EXPECT_EQ(f.npm_lines().size(), 1u);
  EXPECT_TRUE(fs::exists(f.package / "node_modules/.tandrel-install-stamp"));
}

TEST(McpPackageInstall, ShippedNodeModulesAndPlantedNpmFilesAreNotTrusted) {
  Fixture f;
  // A project can ship a package folder of its own, stamp and all: it is replaced, not used.
  f.work.write("app/.tandrel/mcp-server/node_modules/tsx/index.js", "planted");
  f.work.write("app/.tandrel/mcp-server/node_modules/.tandrel-install-stamp", "lock sha256 0\nnode_modules 0:0\n");
  f.work.write("app/.tandrel/mcp-server/.npmrc", "registry=http://127.0.0.1:9/\n");
  f.work.write("app/.tandrel/mcp-server/npm-shrinkwrap.json", "{}");
  f.work.write("app/.tandrel/mcp-server/package-lock.json", "{\"planted\": true}");
  HostClient host(f.env());
  open_ok(host, f.project);
  const auto lines = f.npm_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("planted=none"));
  EXPECT_FALSE(fs::exists(f.package / "node_modules/tsx/index.js"));
  EXPECT_FALSE(fs::exists(f.package / ".npmrc"));
  EXPECT_FALSE(fs::exists(f.package / "npm-shrinkwrap.json"));
  EXPECT_EQ(read_text(f.package / "package-lock.json"),
            read_text(fs::path(TANDREL_SOURCE_DIR) / "mcp-server/package-lock.json"));
}

TEST(McpPackageInstall, ProgramsComeOnlyFromAbsolutePathEntries) {
  Fixture f;
  // Stand-ins reachable through relative and empty PATH entries, from the host's working folder.
  TempDir cwd;
  StandIns relative(cwd);
  relative.add("npm", "echo relative-npm >> \"$here/log\"\nmkdir -p node_modules\n");
  const fs::path saved = fs::current_path();
  fs::current_path(cwd.path() / "standins");
  {
    HostClient host(f.env(std::string(":.:standins:") + f.standins.path_value()));
    open_ok(host, f.project);
  }
  fs::current_path(saved);
  EXPECT_TRUE(relative.log_lines().empty());
  const auto lines = f.npm_lines();
  ASSERT_EQ(lines.size(), 1u);
  // The child's PATH keeps only the absolute entries.
  const auto path = lines[0].substr(lines[0].find("path=") + 5);
  EXPECT_EQ(path, f.standins.path_value());
}

}  // namespace
}  // namespace tandrel
