// Saves and deletes under pressure, through the host: simultaneous saves of a hard-linked file,
// the size a save accepts against the size a read returns, and a delete of a tree deeper than
// the descriptors the host may hold.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "files/file_io.h"
#include "lib/unique_fd.h"
#include "support/host_client.h"
#include "support/limited_host.h"
#include "support/temp_dir.h"

namespace tandrel::filesystem {
namespace {

namespace fs = std::filesystem;
using test::HostClient;
using test::read_text;
using test::TempDir;

// Eight saves at once of a file with a second hard link (saved in place, so both names see the
// new content), with versions of very different lengths: every round ends with exactly one
// version, whole, under both names.
TEST(WholeSaves, SimultaneousSavesOfAHardLinkedFileEndAsOneVersion) {
  TempDir dir;
  TempDir data;
  const fs::path file = dir.write("linked.txt", "first");
  fs::create_hard_link(file, dir.path() / "other-name.txt");
  std::vector<std::string> versions;
  for (int i = 0; i < 8; ++i) {
    const std::size_t size = i % 2 == 0 ? 40 : 1'000'000 - static_cast<std::size_t>(i);
    versions.push_back(std::string(size, static_cast<char>('a' + i)));
  }
  const std::set<std::string> whole(versions.begin(), versions.end());
  HostClient host({{"XDG_DATA_HOME", data.path().string()}});
  constexpr int kRounds = 40;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::int64_t> ids;
    for (const auto& v : versions) ids.push_back(host.send("write_file", {{"path", file.string()}, {"content", v}}));
    for (auto id : ids) {
      auto reply = host.wait_reply(id);
      ASSERT_TRUE(reply && reply->ok) << (reply ? reply->error : "no reply");
    }
    const std::string after = read_text(file);
    ASSERT_TRUE(whole.contains(after)) << "round " << round << ": a mixed file of " << after.size() << " bytes";
    ASSERT_EQ(read_text(dir.path() / "other-name.txt"), after) << "round " << round;
  }
  EXPECT_EQ(fs::hard_link_count(file), 2u);
}

// What a save accepts, a read returns; above that the save refuses with the read's own words
// and leaves the old content.
TEST(WholeSaves, ASaveAcceptsExactlyWhatAReadReturns) {
  TempDir dir;
  TempDir data;
  const fs::path project = dir.path() / "project";
  dir.write("project/file.txt", "old");
  dir.write("project/.tandrel/memory/Big.md", "old");
  HostClient host({{"XDG_DATA_HOME", data.path().string()}});

  const std::string over(files::kProjectFileLimit + 1, 'x');
  struct Case {
    std::string cmd;
    Json args;
    fs::path file;
  } cases[] = {
      {"write_file", {{"path", (project / "file.txt").string()}, {"content", over}}, project / "file.txt"},
      {"write_memory_note", {{"projectPath", project.string()}, {"title", "Big"}, {"content", over}},
       project / ".tandrel/memory/Big.md"},
  };
  for (const auto& c : cases) {
    auto r = host.call(c.cmd, c.args);
    EXPECT_EQ(r.error, files::too_large_text(files::kProjectFileLimit)) << c.cmd;
    EXPECT_EQ(read_text(c.file), "old") << c.cmd;
  }

  const std::string at_limit(files::kProjectFileLimit, 'y');
  ASSERT_TRUE(host.call("write_memory_note", {{"projectPath", project.string()}, {"title", "Big"}, {"content", at_limit}}).ok);
  auto back = host.call("read_memory_note", {{"projectPath", project.string()}, {"title", "Big"}});
  ASSERT_TRUE(back.ok) << back.error;
  EXPECT_EQ(back.value.get_ref<const std::string&>().size(), at_limit.size());
}

// A chain of `depth` folders below `top`, each holding a file, built one level at a time (its
// path is far longer than a path may be).
void build_deep_tree(const fs::path& top, int depth) {
  fs::create_directories(top);
  UniqueFd at(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(at);
  for (int level = 0; level < depth; ++level) {
    UniqueFd file(::openat(at.get(), "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(file);
    ASSERT_EQ(::mkdirat(at.get(), "d", 0755), 0);
    at = UniqueFd(::openat(at.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(at) << level;
  }
}

TEST(WholeDeletes, ATreeDeeperThanTheDescriptorLimitIsDeletedWhole) {
  constexpr rlim_t kDescriptors = 256;
  constexpr int kDepth = 3000;
  TempDir dir;
  TempDir data;
  const fs::path top = dir.path() / "deep";
  build_deep_tree(top, kDepth);
  // A link inside the tree to a folder outside: removed as a link, its target kept.
  dir.write("outside/keep.txt", "keep");
  fs::create_directory_symlink(dir.path() / "outside", top / "d" / "d" / "out");

  // A host allowed few descriptors, as under a low `ulimit -n`.
  test::LimitedHost limited({{"XDG_DATA_HOME", data.path().string()}}, RLIMIT_NOFILE, kDescriptors);
  auto r = limited.host().call("delete_path", {{"path", top.string()}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_FALSE(fs::exists(fs::symlink_status(top)));
  EXPECT_EQ(read_text(dir.path() / "outside/keep.txt"), "keep");
}

}  // namespace
}  // namespace tandrel::filesystem
