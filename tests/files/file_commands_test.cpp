// The file commands on real files, folders and links: the listing's bounds and skips, each
// command's answers and error texts, and the rules that nothing is lost (exclusive create,
// rename that never replaces, deletion of a link that leaves its target alone however it is
// spelled, saves that leave the old file whole when they fail).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <fstream>
#include <memory>
#include <filesystem>
#include <set>

#include "files/files.h"
#include "support/host_client.h"
#include "support/limited_host.h"
#include "support/temp_dir.h"

namespace tandrel::filesystem {
namespace {

namespace fs = std::filesystem;
using test::HostClient;
using test::read_text;
using test::TempDir;

const std::string kEnoent = "No such file or directory (os error 2)";
const std::string kEexist = "File exists (os error 17)";

std::set<std::string> as_set(const std::vector<std::string>& v) { return {v.begin(), v.end()}; }

TEST(ListFiles, KeepsRegularFilesWithinFiveLevelsOutsideSkippedFolders) {
  TempDir dir;
  const fs::path root = dir.path() / "project";
  dir.write("project/top.txt", "");
  dir.write("project/a/b/c/d/four-deep.txt", "");    // level 5: listed
  dir.write("project/a/b/c/d/e/six-deep.txt", "");   // level 6: not
  dir.write("project/src/node_modules/pkg/index.js", "");
  dir.write("project/node_modules/x.js", "");
  dir.write("project/a/dist/out.js", "");
  dir.write("project/.git/HEAD", "");
  dir.write("project/target/t", "");
  dir.write("project/src/build", "");               // a file with a skipped name is dropped too
  dir.write("project/src/main.cpp", "");
  dir.write("outside/secret.txt", "");
  fs::create_symlink(dir.path() / "outside", root / "linked-folder");
  fs::create_symlink(root / "top.txt", root / "linked-file");
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);

  auto files = files::list_files_under(root);
  ASSERT_TRUE(files) << files.error();
  EXPECT_EQ(as_set(*files), (std::set<std::string>{"top.txt", "a/b/c/d/four-deep.txt", "src/main.cpp"}));
}

// Breadth first: a list cut at its limit keeps the files nearest the root, whatever order the
// folder listings give.
TEST(ListFiles, ACutListKeepsTheFilesNearestTheRoot) {
  TempDir dir;
  for (int i = 0; i < 40; ++i) dir.write("p/top" + std::to_string(i) + ".txt", "");
  dir.write("p/package.json", "{}");
  for (int i = 0; i < 1500; ++i) dir.write("p/a/b/deep" + std::to_string(i) + ".txt", "");
  for (int i = 0; i < 20; ++i) dir.write("p/a/mid" + std::to_string(i) + ".txt", "");
  auto files = files::list_files_under(dir.path() / "p");
  ASSERT_TRUE(files);
  ASSERT_EQ(files->size(), 1001u);
  const auto listed = as_set(*files);
  EXPECT_TRUE(listed.contains("package.json"));
  for (int i = 0; i < 40; ++i) EXPECT_TRUE(listed.contains("top" + std::to_string(i) + ".txt")) << i;
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(listed.contains("a/mid" + std::to_string(i) + ".txt")) << i;
  // Level by level: nothing deeper comes before something nearer.
  auto depth = [](const std::string& f) { return std::count(f.begin(), f.end(), '/'); };
  EXPECT_TRUE(std::is_sorted(files->begin(), files->end(),
                             [&](const std::string& x, const std::string& y) { return depth(x) < depth(y); }));
}

TEST(ListFiles, StopsJustAfterAThousandEntries) {
  TempDir dir;
  for (int i = 0; i < 2000; ++i) dir.write("big/sub" + std::to_string(i % 7) + "/f" + std::to_string(i), "");
  auto files = files::list_files_under(dir.path() / "big");
  ASSERT_TRUE(files);
  EXPECT_EQ(files->size(), 1001u);
  EXPECT_EQ(as_set(*files).size(), 1001u);
}

// Names come back exactly: a backslash is a character of a name here, not a separator, and a
// name that is not UTF-8 cannot be carried as itself, so it is left out with what is below it.
TEST(ListFiles, NamesComeBackExactly) {
  TempDir dir;
  dir.write("p/back\\slash.txt", "");
  dir.write("p/back/slash.txt", "");
  dir.write("p/日本語/ファイル.txt", "");
  dir.write("p/café.md", "");
  dir.write(std::string("p/bad-\xFF.txt"), "");
  dir.write(std::string("p/bad-\xFF/inside.txt"), "");
  auto files = files::list_files_under(dir.path() / "p");
  ASSERT_TRUE(files);
  EXPECT_EQ(as_set(*files),
            (std::set<std::string>{"back\\slash.txt", "back/slash.txt", "日本語/ファイル.txt", "café.md"}));
}

TEST(ListFiles, ListedFolderItself) {
  TempDir dir;
  dir.write("p/node_modules/a.js", "");
  dir.write("p/real/a.txt", "");
  fs::create_symlink(dir.path() / "p" / "real", dir.path() / "link");
  const std::string skipped = (dir.path() / "p" / "node_modules").string();
  struct Case {
    std::string path;
    std::vector<std::string> files;
  } cases[] = {
      {skipped, {}},
      {skipped + "/", {}},
      {skipped + "/.", {}},
      {(dir.path() / "link").string(), {"a.txt"}},  // a link counts by its target
  };
  for (const auto& c : cases) {
    auto files = files::list_files_under(c.path);
    ASSERT_TRUE(files) << c.path;
    EXPECT_EQ(*files, c.files) << c.path;
  }
  for (const std::string& bad : {(dir.path() / "p/real/a.txt").string(), (dir.path() / "nothing").string(),
                                std::string()}) {
    auto files = files::list_files_under(bad);
    ASSERT_FALSE(files) << bad;
    EXPECT_EQ(files.error(), "Path is not a directory");
  }
}

// The six operations and the listing through the host, as the front end reaches them.
class FileCommands : public ::testing::Test {
 protected:
  TempDir dir;
  TempDir data;
  HostClient host{{{"XDG_DATA_HOME", data.path().string()}}};

  fs::path at(const std::string& rel) const { return dir.path() / rel; }
  test::HostReply call(const std::string& cmd, const Json& args) { return host.call(cmd, args); }
  test::HostReply on(const std::string& cmd, const fs::path& path) { return call(cmd, {{"path", path.string()}}); }
};

TEST_F(FileCommands, ListFilesThroughTheHost) {
  dir.write("p/a.txt", "");
  dir.write("p/dist/skip.js", "");
  auto r = call("list_files", {{"projectId", "ignored"}, {"path", at("p").string()}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value, Json::array({"a.txt"}));
  auto bad = call("list_files", {{"projectId", ""}, {"path", at("p/a.txt").string()}});
  EXPECT_EQ(bad.error, "Path is not a directory");
}

// What the page does with a listing: join each entry to the folder, open it, save it. Every
// entry opens its own file and a save lands on that file alone.
TEST_F(FileCommands, EveryListedEntryOpensAndSavesItself) {
  const std::string names[] = {"back\\slash.txt", "back/slash.txt", "a\\b\\c.txt", "a/b/c.txt", "v1.2 plan.md",
                               "日本語.txt", "café.txt", "😀/x.txt", "Case.txt", "case.txt"};
  for (const auto& name : names) dir.write("p/" + name, "content of " + name);
  dir.write(std::string("p/bad-\xFF.txt"), "not listed");
  auto r = call("list_files", {{"projectId", ""}, {"path", at("p").string()}});
  ASSERT_TRUE(r.ok) << r.error;
  std::set<std::string> listed;
  for (const auto& entry : r.value) listed.insert(entry.get<std::string>());
  EXPECT_EQ(listed, std::set<std::string>(std::begin(names), std::end(names)));
  for (const auto& entry : listed) {
    const std::string path = at("p").string() + "/" + entry;
    EXPECT_EQ(on("read_file", path).value, "content of " + entry) << entry;
    auto saved = call("write_file", {{"path", path}, {"content", "saved " + entry}});
    EXPECT_TRUE(saved.ok) << entry << ": " << saved.error;
  }
  for (const auto& name : names) EXPECT_EQ(read_text(at("p/" + name)), "saved " + name) << name;
}

TEST_F(FileCommands, ReadAndWrite) {
  dir.write("text.txt", "hello\n");
  dir.write("latin1.txt", "caf\xE9");
  fs::create_directories(at("folder"));
  fs::create_symlink(at("text.txt"), at("link.txt"));
  struct Case {
    std::string path;
    bool ok;
    std::string answer;  // the text, or the error
  } reads[] = {
      {"text.txt", true, "hello\n"},
      {"link.txt", true, "hello\n"},
      {"missing.txt", false, kEnoent},
      {"folder", false, "Path is not a file"},
      {"latin1.txt", false, "stream did not contain valid UTF-8"},
  };
  for (const auto& c : reads) {
    auto r = on("read_file", at(c.path));
    EXPECT_EQ(r.ok, c.ok) << c.path;
    EXPECT_EQ(c.ok ? r.value.get<std::string>() : r.error, c.answer) << c.path;
  }

  auto w = call("write_file", {{"path", at("text.txt").string()}, {"content", "new ✓"}});
  ASSERT_TRUE(w.ok) << w.error;
  EXPECT_TRUE(w.value.is_null());
  EXPECT_EQ(read_text(at("text.txt")), "new ✓");
  auto created = call("write_file", {{"path", at("fresh.txt").string()}, {"content", ""}});
  ASSERT_TRUE(created.ok) << created.error;
  EXPECT_TRUE(fs::is_regular_file(at("fresh.txt")));
  auto no_parent = call("write_file", {{"path", at("no/such/folder/x.txt").string()}, {"content", "x"}});
  EXPECT_EQ(no_parent.error, kEnoent);
  EXPECT_FALSE(fs::exists(at("no")));
}

TEST_F(FileCommands, CreateNeverEmptiesAnExistingFile) {
  dir.write("kept.txt", "precious");
  auto fresh = on("create_file", at("empty.txt"));
  ASSERT_TRUE(fresh.ok) << fresh.error;
  EXPECT_TRUE(fresh.value.is_null());
  EXPECT_TRUE(fs::is_regular_file(at("empty.txt")));
  EXPECT_EQ(fs::file_size(at("empty.txt")), 0u);

  auto again = on("create_file", at("kept.txt"));
  EXPECT_EQ(again.error, kEexist);
  EXPECT_EQ(read_text(at("kept.txt")), "precious");

  // Not even through a link to it.
  fs::create_symlink(at("kept.txt"), at("kept-link"));
  EXPECT_EQ(on("create_file", at("kept-link")).error, kEexist);
  EXPECT_EQ(read_text(at("kept.txt")), "precious");
  EXPECT_EQ(on("create_file", at("missing/x")).error, kEnoent);
}

TEST_F(FileCommands, CreateFolder) {
  dir.write("file", "f");
  struct Case {
    std::string path;
    std::string error;  // empty: succeeds
  } cases[] = {
      {"a/b/c", ""},
      {"a/b/c", ""},  // existing folder is fine
      {"trailing/slash/", ""},
      {"file", kEexist},
      {"file/sub", "Not a directory (os error 20)"},
  };
  for (const auto& c : cases) {
    auto r = on("create_folder", at(c.path));
    EXPECT_EQ(r.ok, c.error.empty()) << c.path << ": " << r.error;
    if (!c.error.empty()) {
      EXPECT_EQ(r.error, c.error) << c.path;
    }
  }
  EXPECT_TRUE(fs::is_directory(at("a/b/c")));
  EXPECT_TRUE(fs::is_directory(at("trailing/slash")));
  EXPECT_EQ(read_text(at("file")), "f");
}

TEST_F(FileCommands, RenameNeverReplacesWhatIsAtTheNewPath) {
  dir.write("from.txt", "moving");
  dir.write("taken.txt", "occupant");
  fs::create_directories(at("taken-folder"));
  auto rename = [&](const std::string& a, const std::string& b) {
    return call("rename_path", {{"oldPath", at(a).string()}, {"newPath", at(b).string()}});
  };

  EXPECT_EQ(rename("from.txt", "taken.txt").error, kEexist);
  EXPECT_EQ(rename("from.txt", "taken-folder").error, kEexist);
  fs::create_symlink(at("nowhere"), at("dangling"));
  EXPECT_EQ(rename("from.txt", "dangling").error, kEexist);
  EXPECT_EQ(read_text(at("from.txt")), "moving");
  EXPECT_EQ(read_text(at("taken.txt")), "occupant");
  EXPECT_TRUE(fs::is_symlink(at("dangling")));

  EXPECT_EQ(rename("missing.txt", "other.txt").error, kEnoent);
  auto moved = rename("from.txt", "taken-folder/moved.txt");
  ASSERT_TRUE(moved.ok) << moved.error;
  EXPECT_TRUE(moved.value.is_null());
  EXPECT_FALSE(fs::exists(at("from.txt")));
  EXPECT_EQ(read_text(at("taken-folder/moved.txt")), "moving");
}

TEST_F(FileCommands, DeleteRemovesLinksNotTheirTargets) {
  dir.write("outside/keep.txt", "target");
  dir.write("tree/a/b/file.txt", "x");
  fs::create_symlink(at("outside"), at("tree/a/link-out"));  // inside a deleted folder
  fs::create_symlink(at("outside"), at("folder-link"));
  fs::create_symlink(at("outside/keep.txt"), at("file-link"));
  fs::create_symlink(at("nowhere"), at("dangling"));
  dir.write("plain.txt", "p");

  struct Case {
    std::string path;
    std::string error;  // empty: succeeds
    bool gone;          // no entry of that name afterwards
  } cases[] = {
      {"tree", "", true},
      {"folder-link", "", true},
      {"file-link", "", true},
      {"plain.txt", "", true},
      {"dangling", kEnoent, false},  // the lookup follows the link and finds nothing
      {"missing", kEnoent, true},
  };
  for (const auto& c : cases) {
    auto r = on("delete_path", at(c.path));
    EXPECT_EQ(r.ok, c.error.empty()) << c.path << ": " << r.error;
    if (!c.error.empty()) {
      EXPECT_EQ(r.error, c.error) << c.path;
    }
    EXPECT_EQ(fs::symlink_status(at(c.path)).type() == fs::file_type::not_found, c.gone) << c.path;
  }
  EXPECT_EQ(read_text(at("outside/keep.txt")), "target");
  EXPECT_TRUE(fs::is_symlink(at("dangling")));
}

TEST_F(FileCommands, DeletingALinkInAnySpellingRemovesOnlyTheLink) {
  for (const std::string spelling : {"", "/", "/.", "//", "/./", "/.//./"}) {
    dir.write("outside/keep.txt", "target");
    dir.write("outside/sub/deep.txt", "deep");
    fs::create_symlink(at("outside"), at("link"));
    auto r = on("delete_path", at("link").string() + spelling);
    EXPECT_TRUE(r.ok) << "link" << spelling << ": " << r.error;
    EXPECT_EQ(fs::symlink_status(at("link")).type(), fs::file_type::not_found) << "link" << spelling;
    EXPECT_EQ(read_text(at("outside/keep.txt")), "target") << "link" << spelling;
    EXPECT_EQ(read_text(at("outside/sub/deep.txt")), "deep") << "link" << spelling;
    fs::remove(at("link"));
  }
  // A real folder written the same ways is removed with its contents.
  dir.write("tree/a.txt", "a");
  EXPECT_TRUE(on("delete_path", at("tree").string() + "/.").ok);
  EXPECT_FALSE(fs::exists(at("tree")));

  // A path ending in "." or ".." names no entry of its own: refused with nothing removed.
  dir.write("parent/child/file.txt", "f");
  for (const std::string spelling : {"parent/child/..", "parent/child/../", "parent/.."}) {
    EXPECT_EQ(on("delete_path", at(spelling)).error, "Invalid argument (os error 22)") << spelling;
  }
  EXPECT_EQ(read_text(at("parent/child/file.txt")), "f");
  EXPECT_EQ(read_text(at("outside/keep.txt")), "target");
}

// Names in `folder` that a save left behind beside the file it saved.
std::vector<std::string> leftovers(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) {
    const std::string name = e.path().filename().string();
    if (name.ends_with(".tmp")) names.push_back(name);
  }
  return names;
}

TEST_F(FileCommands, SavesReplaceTheFileWholeAndKeepWhatItWas) {
  const auto write = [&](const fs::path& path, const std::string& content) {
    return call("write_file", {{"path", path.string()}, {"content", content}});
  };
  // Permissions stay.
  dir.write("private.txt", "old");
  fs::permissions(at("private.txt"), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  ASSERT_TRUE(write(at("private.txt"), "new").ok);
  EXPECT_EQ(read_text(at("private.txt")), "new");
  EXPECT_EQ(fs::status(at("private.txt")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

  // Through links (relative, absolute, a chain, a dangling one): the file the last link names is
  // saved, and every link stays a link.
  dir.write("elsewhere/target.txt", "old target");
  fs::create_symlink("elsewhere/target.txt", at("relative-link"));
  fs::create_symlink(at("relative-link"), at("chain-link"));
  fs::create_symlink(at("elsewhere/created.txt"), at("dangling-link"));
  ASSERT_TRUE(write(at("chain-link"), "via chain").ok);
  EXPECT_EQ(read_text(at("elsewhere/target.txt")), "via chain");
  ASSERT_TRUE(write(at("dangling-link"), "created").ok);
  EXPECT_EQ(read_text(at("elsewhere/created.txt")), "created");
  for (const char* link : {"relative-link", "chain-link", "dangling-link"}) EXPECT_TRUE(fs::is_symlink(at(link))) << link;

  // A file with a second hard link: both names see the new content.
  dir.write("linked-a.txt", "shared old");
  fs::create_hard_link(at("linked-a.txt"), at("linked-b.txt"));
  ASSERT_TRUE(write(at("linked-a.txt"), "shared new").ok);
  EXPECT_EQ(read_text(at("linked-b.txt")), "shared new");

  // What is not a regular file is never replaced, and the save answers at once.
  ASSERT_EQ(::mkfifo(at("pipe").c_str(), 0600), 0);
  fs::create_symlink(at("pipe"), at("pipe-link"));
  fs::create_directories(at("folder"));
  struct Refused {
    std::string path;
    std::string error;
  } refused[] = {
      {"pipe", "Path is not a file"},
      {"pipe-link", "Path is not a file"},
      {"folder", "Is a directory (os error 21)"},
      {"folder/", "Is a directory (os error 21)"},
  };
  for (const auto& c : refused) EXPECT_EQ(write(at(c.path), "x").error, c.error) << c.path;
  EXPECT_TRUE(fs::is_fifo(at("pipe")));
  EXPECT_TRUE(fs::is_empty(at("folder")));
  EXPECT_EQ(write("/dev/zero", "x").error, "Path is not a file");

  EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{});
  EXPECT_EQ(leftovers(at("elsewhere")), std::vector<std::string>{});
}

// A host whose files may not grow past `bytes` (as under a full disk or a quota), with the
// signal for it ignored so that the write fails instead.
class SizeLimitedHost {
 public:
  SizeLimitedHost(const HostClient::Env& env, rlim_t bytes)
      : previous_(::signal(SIGXFSZ, SIG_IGN)), limited_(env, RLIMIT_FSIZE, bytes) {
    ::signal(SIGXFSZ, previous_);
  }
  HostClient& host() { return limited_.host(); }

 private:
  sighandler_t previous_ = SIG_DFL;
  test::LimitedHost limited_;
};

TEST(FileSaves, ASaveThatFailsLeavesTheOldContentWhole) {
  constexpr rlim_t kLimit = 1 << 20;
  TempDir dir;
  TempDir data;
  const std::string old_content(64 * 1024, 'o');
  const std::string too_big(2 * kLimit, 'n');
  const fs::path project = dir.path() / "project";
  dir.write("project/plain.txt", old_content);
  dir.write("project/linked-a.txt", old_content);
  fs::create_hard_link(project / "linked-a.txt", project / "linked-b.txt");
  dir.write("project/.tandrel/memory/Note.md", old_content);
  dir.write("project/.tandrel/missions/Report-review.md", old_content);

  SizeLimitedHost limited({{"XDG_DATA_HOME", data.path().string()}}, kLimit);
  HostClient& host = limited.host();
  struct Case {
    std::string what;
    std::string cmd;
    Json args;
    fs::path file;
  } cases[] = {
      {"file", "write_file", {{"path", (project / "plain.txt").string()}, {"content", too_big}}, project / "plain.txt"},
      {"hard-linked file", "write_file", {{"path", (project / "linked-a.txt").string()}, {"content", too_big}},
       project / "linked-b.txt"},
      {"memory note", "write_memory_note",
       {{"projectPath", project.string()}, {"title", "Note"}, {"content", too_big}}, project / ".tandrel/memory/Note.md"},
      {"review report", "export_review_report",
       {{"projectPath", project.string()}, {"title", "Report"}, {"content", too_big}},
       project / ".tandrel/missions/Report-review.md"},
  };
  for (const auto& c : cases) {
    auto r = host.call(c.cmd, c.args);
    EXPECT_EQ(r.error, "File too large (os error 27)") << c.what;
    EXPECT_EQ(read_text(c.file), old_content) << c.what;
    EXPECT_EQ(leftovers(c.file.parent_path()), std::vector<std::string>{}) << c.what;
  }
  // Below the limit the same saves go through.
  auto small = host.call("write_file", {{"path", (project / "plain.txt").string()}, {"content", "fits"}});
  ASSERT_TRUE(small.ok) << small.error;
  EXPECT_EQ(read_text(project / "plain.txt"), "fits");
}

// A host killed while it saves: whatever moment the kill lands, the file holds the old content
// or the new one, whole.
TEST(FileSaves, AKillDuringASaveLeavesTheOldOrTheNewContentWhole) {
  TempDir dir;
  TempDir data;
  const fs::path file = dir.write("big.txt", std::string(4 << 20, 'o'));
  const std::string old_content = read_text(file);
  const std::string new_content(16 << 20, 'n');
  HostClient host({{"XDG_DATA_HOME", data.path().string()}});
  ASSERT_TRUE(host.call("read_file", {{"path", file.string()}}).ok);  // up and answering
  host.send("write_file", {{"path", file.string()}, {"content", new_content}});
  // Kill once the save has visibly begun (a temporary file beside it, or the file itself
  // changed), or once it is over.
  const auto begun = [&] {
    if (!leftovers(dir.path()).empty()) return true;
    std::error_code ec;
    return fs::file_size(file, ec) != old_content.size();
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!begun() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::microseconds(200));
  ::kill(host.pid(), SIGKILL);
  host.close_and_wait();
  const std::string after = read_text(file);
  EXPECT_TRUE(after == old_content || after == new_content) << "a partial file of " << after.size() << " bytes";
}

TEST_F(FileCommands, ReadsAnswerForFilesThatNeverEnd) {
  ASSERT_EQ(::mkfifo(at("pipe").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", at("zero-link"));
  // A sparse file above the limit takes no disk space.
  { std::ofstream(at("huge.log")); }
  fs::resize_file(at("huge.log"), (std::uintmax_t{64} << 20) + 1);
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {"pipe", "Path is not a file"},
      {"zero-link", "Path is not a file"},
      {"huge.log", "The file is too large to open (more than 64 MiB)"},
  };
  for (const auto& c : cases) EXPECT_EQ(on("read_file", at(c.path)).error, c.error) << c.path;
}

}  // namespace
}  // namespace tandrel::filesystem
