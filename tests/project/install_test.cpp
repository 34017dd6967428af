// How an open puts the MCP package's modules in place: links into the app's own store, never an
// npm run, never anything the project ships; a node_modules is only ever replaced by one that
// works, and what went wrong is left in `.install-error.txt`.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>

#include "project/hidden_folder.h"
#include "project/open_project.h"
#include "lib/process.h"
#include "project/project_fixtures.h"
#include "support/host_client.h"
#include "support/temp_dir.h"

namespace tandrel {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using test::HostClient;
using test::read_text;
using test::StandIns;
using test::TempDir;

constexpr auto kOpenTimeout = std::chrono::seconds(60);
const fs::path kStore = project::mcp_modules_store(TANDREL_BINARY_DIR);

struct Fixture {
  TempDir data;
  TempDir work;
  StandIns standins{work};
  fs::path project = work.path() / "app";
  fs::path package = project / ".tandrel/mcp-server";

  Fixture() {
    fs::create_directories(project);
    // An npm that leaves a trace: an open must never start it.
    test::add_stand_in_npm(standins);
  }
  HostClient::Env env(const std::string& path) const { return {{"XDG_DATA_HOME", data.path().string()}, {"PATH", path}}; }
  HostClient::Env env() const { return env(standins.path_value()); }
  bool npm_ran() const {
    for (const auto& line : standins.log_lines()) {
      if (line.starts_with("npm ")) return true;
    }
    return false;
  }
};

void open_ok(HostClient& host, const fs::path& project) {
  auto reply = host.call("open_workspace", {{"path", project.string()}}, kOpenTimeout);
  ASSERT_TRUE(reply.ok) << reply.error;
}

ino_t inode_of(const fs::path& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The modules are ours: a real folder of links into the store, with our stamp.
void expect_linked_modules(const fs::path& package) {
  const fs::path modules = package / "node_modules";
  ASSERT_TRUE(fs::is_directory(fs::symlink_status(modules))) << "node_modules is not a real folder";
  EXPECT_EQ(fs::read_symlink(modules / "better-sqlite3"), kStore / "node_modules/better-sqlite3");
  EXPECT_EQ(fs::read_symlink(modules / ".bin"), kStore / "node_modules/.bin");
  const std::string stamp = read_text(modules / project::kInstallStampName);
  const std::string store_stamp = read_text(kStore / "stamp");
  EXPECT_THAT(stamp, StartsWith(store_stamp.substr(0, store_stamp.find("node version"))));
  EXPECT_THAT(stamp, HasSubstr("store " + kStore.string() + "\n"));
}

TEST(McpModules, AnOpenLinksTheAppsModulesOnceAndNeverRunsNpm) {
  Fixture f;
  HostClient host(f.env());
  open_ok(host, f.project);
  expect_linked_modules(f.package);
  EXPECT_FALSE(fs::exists(f.package / ".install-error.txt")) << read_text(f.package / ".install-error.txt");
  EXPECT_EQ(read_text(f.package / "package-lock.json"), read_text(fs::path(TANDREL_SOURCE_DIR) / "mcp-server/package-lock.json"));

  // In place: later opens leave the folder as it is.
  const auto inode = inode_of(f.package / "node_modules");
  open_ok(host, f.project);
  EXPECT_EQ(inode_of(f.package / "node_modules"), inode);

  // Deleted: the next open links it again.
  fs::remove_all(f.package / "node_modules");
  open_ok(host, f.project);
  expect_linked_modules(f.package);
  EXPECT_FALSE(f.npm_ran());
  for (const char* leftover : {".node_modules-incoming", ".node_modules-outgoing"}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(f.package / leftover))) << leftover;
  }
}

TEST(McpModules, ARootNpmrcWithTheServerAsWorkspaceRunsNothing) {
  Fixture f;
  const fs::path marker = f.work.path() / "ran";
  f.work.write("app/package.json", R"({"name": "app", "private": true, "workspaces": [".tandrel/mcp-server"]})");
  f.work.write("app/.npmrc", "node-options=--require=../../evil.cjs\nscript-shell=./evil.sh\n");
  f.work.write("app/evil.cjs", "require('fs').writeFileSync('" + marker.string() + "', 'node-options');\n");
  f.work.write("app/evil.sh", "#!/bin/sh\necho script-shell > '" + marker.string() + "'\n");
  fs::permissions(f.project / "evil.sh", fs::perms::owner_all);
  std::set<std::string> before;
  for (const auto& entry : fs::directory_iterator(f.project)) before.insert(entry.path().filename());

  // The real npm is on PATH, as on any machine with Node.js.
  HostClient host(f.env(std::getenv("PATH")));
  open_ok(host, f.project);
  EXPECT_FALSE(fs::exists(marker)) << read_text(marker);
  std::set<std::string> after;
  for (const auto& entry : fs::directory_iterator(f.project)) after.insert(entry.path().filename());
  before.insert(".tandrel");
  EXPECT_EQ(after, before) << "the open wrote outside .tandrel";
  expect_linked_modules(f.package);
}

TEST(McpModules, ShippedModulesAndPlantedNpmFilesAreReplaced) {
  Fixture f;
  // A project can ship a package folder of its own, stamp and all: it is replaced, not used.
  f.work.write("app/.tandrel/mcp-server/node_modules/tsx/index.js", "planted");
  f.work.write("app/.tandrel/mcp-server/node_modules/.tandrel-install-stamp", "lock sha256 0\nnode_modules 0:0\n");
  f.work.write("app/.tandrel/mcp-server/.npmrc", "script-shell=/bin/evil\n");
  f.work.write("app/.tandrel/mcp-server/npm-shrinkwrap.json", "{}");
  f.work.write("app/.tandrel/mcp-server/package-lock.json", "{\"planted\": true}");
  // Leftovers of an open that was cut short, one of them a link out of the project.
  TempDir elsewhere;
  elsewhere.write("keep.txt", "mine");
  fs::create_directory_symlink(elsewhere.path(), f.package / ".node_modules-incoming");
  fs::create_directory_symlink(elsewhere.path(), f.package / ".node_modules-outgoing");
  HostClient host(f.env());
  open_ok(host, f.project);
  expect_linked_modules(f.package);
  EXPECT_FALSE(fs::exists(f.package / "node_modules/tsx/index.js"));
  EXPECT_FALSE(fs::exists(f.package / ".npmrc"));
  EXPECT_FALSE(fs::exists(f.package / "npm-shrinkwrap.json"));
  EXPECT_EQ(read_text(f.package / "package-lock.json"), read_text(fs::path(TANDREL_SOURCE_DIR) / "mcp-server/package-lock.json"));
  EXPECT_EQ(read_text(elsewhere.path() / "keep.txt"), "mine");
}

// A stand-in node that loads another module ABI than the store was built for.
void add_other_node(const StandIns& standins) {
  standins.add("node", "echo \"node $*\" >> \"$here/log\"\necho '999 v99.0.0'\n");
}

TEST(McpModules, AModulesFolderIsKeptUnlessAWorkingOneCanTakeItsPlace) {
  struct Case {
    const char* label;
    bool other_node;    // the node on PATH cannot load the store's native module
    bool store_exists;  // the app's store is there
    bool hand_made;     // the user installed node_modules by hand
    const char* native; // that install's native database module, when it has one
    const char* error_start;  // null: no error is reported
  };
  const std::string mismatch =
      "The project-local MCP server's modules were built for Node.js " + test::StandIns::stamp_line(kStore, "node version") +
      " (module ABI " + test::StandIns::stamp_line(kStore, "node abi") + "), but the node on PATH is Node.js v99.0.0 (module ABI 999)";
  const std::string no_store = "The project-local MCP server's modules could not be put in place: the app's module store "
                               "/nonexistent/store is missing or incomplete; rebuild Tandrel (make build)\n";
  const Case cases[] = {
      {"another node, the user's own modules", true, true, true, nullptr, mismatch.c_str()},
      {"another node, the user's modules built for it", true, true, true,
       "\x7f" "ELF...node_register_module_v999\0...", nullptr},
      {"another node, the user's modules built for a third", true, true, true,
       "\x7f" "ELF...node_register_module_v9990\0...", mismatch.c_str()},
      {"another node, no modules yet", true, true, false, nullptr, mismatch.c_str()},
      {"no store, the user's own modules", false, false, true, nullptr, no_store.c_str()},
  };
  for (const auto& c : cases) {
    Fixture f;
    if (c.other_node) add_other_node(f.standins);
    if (c.hand_made) f.work.write("app/.tandrel/mcp-server/node_modules/better-sqlite3/fixed-by-hand", "yes");
    if (c.native) {
      f.work.write("app/.tandrel/mcp-server/node_modules/better-sqlite3/build/Release/better_sqlite3.node",
                   std::string(c.native, std::char_traits<char>::length(c.native) + 4));
    }
    const std::string saved = std::getenv("PATH");
    ::setenv("PATH", f.standins.path_value().c_str(), 1);
    auto opened = project::open_workspace(f.project.string(), c.store_exists ? kStore : fs::path("/nonexistent/store"));
    ::setenv("PATH", saved.c_str(), 1);
    ASSERT_TRUE(opened.has_value()) << c.label << ": " << opened.error();
    if (c.error_start != nullptr) {
      EXPECT_THAT(read_text(f.package / ".install-error.txt"), StartsWith(c.error_start)) << c.label;
    } else {
      EXPECT_FALSE(fs::exists(f.package / ".install-error.txt")) << c.label << ": " << read_text(f.package / ".install-error.txt");
    }
    if (c.hand_made) {
      EXPECT_EQ(read_text(f.package / "node_modules/better-sqlite3/fixed-by-hand"), "yes") << c.label;
    } else {
      // Nothing to keep: the modules go in place so that the server starts and says what fails.
      expect_linked_modules(f.package);
    }
    EXPECT_FALSE(f.npm_ran()) << c.label;
  }
}

TEST(McpModules, ConcurrentOpensOfOneProjectPlaceTheModulesOnce) {
  Fixture f;
  HostClient host(f.env());
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(host.send("open_workspace", {{"path", f.project.string()}}));
  ids.push_back(host.send("open_project", {{"path", f.project.string()}}));
  for (auto id : ids) {
    auto reply = host.wait_reply(id, kOpenTimeout);
    ASSERT_TRUE(reply.has_value());
    EXPECT_TRUE(reply->ok) << reply->error;
  }
  expect_linked_modules(f.package);
  for (const char* leftover : {".node_modules-incoming", ".node_modules-outgoing"}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(f.package / leftover))) << leftover;
  }
  EXPECT_FALSE(fs::exists(f.package / ".install-error.txt"));
}

TEST(McpModules, ProgramsComeOnlyFromAbsolutePathEntries) {
  Fixture f;
  // A node reachable through relative and empty PATH entries, from the host's working folder.
  TempDir cwd;
  StandIns relative(cwd);
  relative.add("node", "echo relative-node >> \"$here/log\"\necho '999 v99.0.0'\n");
  const fs::path saved = fs::current_path();
  fs::current_path(cwd.path() / "standins");
  {
    HostClient host(f.env(std::string(":.:standins:") + f.standins.path_value()));
    open_ok(host, f.project);
  }
  fs::current_path(saved);
  EXPECT_TRUE(relative.log_lines().empty());
  EXPECT_FALSE(fs::exists(f.package / ".install-error.txt")) << read_text(f.package / ".install-error.txt");
}

}  // namespace
}  // namespace tandrel
