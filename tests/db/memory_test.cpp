// Memory notes by project id: written under the host's working directory.
#include <gtest/gtest.h>
#include <unistd.h>

#include "support/host_client.h"
#include "support/temp_dir.h"

namespace tandrel::test {
namespace {

namespace fs = std::filesystem;

// The host inherits the working directory of the process that starts it.
class WorkingDirectory {
 public:
  // Changes the process's working directory for this object's lifetime and restores it in the
  // destructor. The tests declare it before the host client, so the host is destroyed before the
  // directory goes back.
  explicit WorkingDirectory(const fs::path& dir) : previous_(fs::current_path()) { fs::current_path(dir); }
  ~WorkingDirectory() { fs::current_path(previous_); }

 private:
  fs::path previous_;
};

// Lists only the top level, not subfolders, and sorts the names so the file system's order does
// not matter.
std::vector<std::string> files_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(MemoryNotes, TitlesBecomeFileNamesOfTheirOwnInsideTheMemoryFolder) {
  TempDir data, work;
  // The memory folder exists beforehand; the next test shows the write failing without it.
  fs::create_directories(work.path() / ".tandrel" / "memory");
  WorkingDirectory cwd(work.path());
  HostClient host({{"XDG_DATA_HOME", data.path().string()}});
  struct Case {
    const char* title;
    const char* file;
  };
  // Each file name is the title as given plus ".md": colons, backslashes, spaces at either end and
  // non-Latin letters all pass through unchanged.
  const Case cases[] = {
      {"Design: notes", "Design: notes.md"},
      {"Design- notes", "Design- notes.md"},
      {"back\\slash", "back\\slash.md"},
      {"back-slash", "back-slash.md"},
      {" Été. ✓ ", " Été. ✓ .md"},
      {"设计笔记", "设计笔记.md"},
  };
  std::vector<std::string> expected_files;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    const std::string content = std::string("content of ") + c.title;
    auto reply = host.call("create_memory_note", {{"projectId", "p1"}, {"title", c.title}, {"content", content}});
    ASSERT_TRUE(reply.ok) << reply.error;
    // The reply joins the project id and the note's path relative to the working directory with
    // ":".
    EXPECT_EQ(reply.value, "p1:.tandrel/memory/" + std::string(c.file));
    EXPECT_EQ(read_text(work.path() / ".tandrel" / "memory" / c.file), content);
    expected_files.push_back(c.file);
  }
  std::sort(expected_files.begin(), expected_files.end());
  EXPECT_EQ(files_in(work.path() / ".tandrel" / "memory"), expected_files);
  // Nothing is written beside .tandrel in the working directory.
  EXPECT_EQ(files_in(work.path()), std::vector<std::string>{".tandrel"});

  // Writing the same title again replaces the whole content.
  auto again = host.call("create_memory_note", {{"projectId", "p2"}, {"title", "Design: notes"}, {"content", "x"}});
  ASSERT_TRUE(again.ok) << again.error;
  EXPECT_EQ(again.value, "p2:.tandrel/memory/Design: notes.md");
  EXPECT_EQ(read_text(work.path() / ".tandrel" / "memory" / "Design: notes.md"), "x");

  // A title that cannot name a file of its own is refused and changes nothing.
  for (const char* title : {"", "..", "a/b", "../../escape", ".hidden"}) {
    SCOPED_TRACE(title);
    auto refused = host.call("create_memory_note", {{"projectId", "p"}, {"title", title}, {"content", "y"}});
    EXPECT_FALSE(refused.ok);
  }
  // The folder still holds exactly the earlier notes.
  EXPECT_EQ(files_in(work.path() / ".tandrel" / "memory"), expected_files);
}

TEST(MemoryNotes, WithoutTheMemoryFolderTheWriteFailsAndCreatesNothing) {
  TempDir data, work;
  WorkingDirectory cwd(work.path());
  HostClient host({{"XDG_DATA_HOME", data.path().string()}});
  auto reply = host.call("create_memory_note", {{"projectId", "p"}, {"title", "t"}, {"content", "c"}});
  EXPECT_FALSE(reply.ok);
  // The missing memory folder is not created; the system's not-found text comes back.
  EXPECT_EQ(reply.error, "No such file or directory (os error 2)");
  EXPECT_TRUE(files_in(work.path()).empty());
}

TEST(MemoryNotes, ATitleWithANulCharacterIsRefused) {
  TempDir data, work;
  fs::create_directories(work.path() / ".tandrel" / "memory");
  WorkingDirectory cwd(work.path());
  HostClient host({{"XDG_DATA_HOME", data.path().string()}});
  // The title is three characters with a NUL in the middle; the length is given explicitly so the
  // string is not cut at the NUL.
  auto reply = host.call("create_memory_note", {{"projectId", "p"}, {"title", std::string("x\0y", 3)}, {"content", "c"}});
  EXPECT_EQ(reply.error, "file name contained an unexpected NUL byte");
  EXPECT_TRUE(files_in(work.path() / ".tandrel" / "memory").empty());
}

TEST(MemoryNotes, SearchAndIndexAnswerWithoutDoingAnything) {
  TempDir data, work;
  WorkingDirectory cwd(work.path());
  HostClient host({{"XDG_DATA_HOME", data.path().string()}});
  // Any query, including one shaped like SQL, gets an empty list.
  for (const char* query : {"", "anything", "' OR 1=1 --"}) {
    auto reply = host.call("search_memory", {{"projectId", "p"}, {"query", query}});
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_EQ(reply.value, Json::array());
  }
  auto index = host.call("index_memory", {{"projectId", "p"}});
  ASSERT_TRUE(index.ok) << index.error;
  // index_memory answers null and writes nothing in the working directory.
  EXPECT_TRUE(index.value.is_null());
  EXPECT_TRUE(files_in(work.path()).empty());
}

}  // namespace
}  // namespace tandrel::test
