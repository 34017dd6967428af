// Memory notes and review reports on real project folders: the file-stem rule, the replies, the
// listing's filter and order, and containment against links planted in the project.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "filesystem/memory_notes.h"
#include "support/host_client.h"
#include "support/temp_dir.h"

namespace tandrel::filesystem {
namespace {

namespace fs = std::filesystem;
using test::HostClient;
using test::read_text;
using test::TempDir;

const std::string kEnoent = "No such file or directory (os error 2)";

// A title is its own file name (in NFC, ".md" optional); a title that cannot be one is refused,
// never bent into a name another title has.
TEST(NoteFileNames, KeepEveryScriptAndRefuseWhatCannotBeAName) {
  // Each column holds either the expected file name or one of these error texts. The two rules
  // differ because a report keeps ".md" as part of its title: ".md" strips to an empty note stem,
  // so the note refuses it as required. The report name, though, would begin with ".", so the
  // report refuses it as dot. The length limits work the same way: a 252-byte stem plus ".md" is
  // 255 bytes, and a 245-byte title plus "-review.md" (10 bytes) is also 255.
  const std::string required = "Title is required";
  const std::string dot = "Title cannot begin with \".\"";
  const std::string slash = "Title cannot contain \"/\"";
  const std::string control = "Title cannot contain control characters";
  const std::string bad_utf8 = "Title is not valid UTF-8";
  // One row per title, so every title is checked against both rules together.
  struct Case {
    std::string title;
    std::string note;    // the note's file name, or its error
    std::string report;  // the report's file name, or its error
  } cases[] = {
      {"Sprint notes", "Sprint notes.md", "Sprint notes-review.md"},
      {"notes.md", "notes.md", "notes.md-review.md"},
      {"draft.MD", "draft.MD.md", "draft.MD-review.md"},
      {"设计笔记", "设计笔记.md", "设计笔记-review.md"},
      {"café", "café.md", "café-review.md"},
      {"cafe\u0301", "café.md", "café-review.md"},  // one form (NFC) for one text
      {"😀 plan", "😀 plan.md", "😀 plan-review.md"},
      {"v1.2 plan", "v1.2 plan.md", "v1.2 plan-review.md"},
      {"a\\b", "a\\b.md", "a\\b-review.md"},
      {"-", "-.md", "--review.md"},
      {"note", "note.md", "note-review.md"},
      {"Note", "Note.md", "Note-review.md"},
      {"", required, required},
      {"   ", required, required},
      {".md", required, dot},
      {".", dot, dot},
      {"..", dot, dot},
      {".hidden", dot, dot},
      {"Plan/v2", slash, slash},
      {"../x", dot, dot},
      {"x/../y", slash, slash},
      {"tab\there", control, control},
      {"line\nbreak", control, control},
      {std::string("nul\0x", 5), control, control},
      {"bad\xFF", bad_utf8, bad_utf8},
      {std::string(252, 'a'), std::string(252, 'a') + ".md", "Title is too long for a file name (at most 245 bytes)"},
      {std::string(252, 'a') + ".md", std::string(252, 'a') + ".md", "Title is too long for a file name (at most 245 bytes)"},
      {std::string(253, 'a'), "Title is too long for a file name (at most 252 bytes)",
       "Title is too long for a file name (at most 245 bytes)"},
  };
  for (const auto& c : cases) {
    auto note = memory_note_file_name(c.title);
    // Collapsing the result into its value or its error lets a single expected string cover both
    // success and refusal.
    EXPECT_EQ(note ? *note : note.error(), c.note) << c.title;
    auto report = review_report_file_name(c.title);
    EXPECT_EQ(report ? *report : report.error(), c.report) << c.title;
    // What a title saves to is a name the listing offers, and that name saves to itself.
    if (note) {
      // Every name a title produces must pass the listing filter, so each saved note appears in
      // the listing.
      EXPECT_TRUE(is_memory_note_file_name(*note)) << c.title;
    }
  }
  // None of these names can come from any title: wrong or uppercase extension, empty or dot-led
  // stem, the decomposed (NFD) form, invalid UTF-8, and a control character. The listing must
  // therefore leave them out.
  for (const char* listed : {"x.MD", "x.txt", ".md", "..md", "nfd-cafe\u0301.md", "bad-\xFF.md", "tab\t.md"}) {
    EXPECT_FALSE(is_memory_note_file_name(listed)) << listed;
  }
}

// Every test starts from fresh temporary folders. The note and report folders are checked directly
// on disk, not only through the replies.
class MemoryNotes : public ::testing::Test {
 protected:
  TempDir dir;
  TempDir data;
  // Members initialize in declaration order, so `data` already exists when the host starts with it
  // as XDG_DATA_HOME.
  HostClient host{{{"XDG_DATA_HOME", data.path().string()}}};
  fs::path project = dir.path() / "project";
  fs::path memory = project / ".tandrel" / "memory";
  fs::path missions = project / ".tandrel" / "missions";

  // Only the project folder is created here, and `.tandrel` is left to the commands.
  // ListingFiltersAndSorts relies on this when it checks that a listing creates the memory folder.
  void SetUp() override { fs::create_directories(project); }

  test::HostReply write(const std::string& title, const std::string& content) {
    return host.call("write_memory_note", {{"projectPath", project.string()}, {"title", title}, {"content", content}});
  }
  test::HostReply read(const std::string& title) {
    return host.call("read_memory_note", {{"projectPath", project.string()}, {"title", title}});
  }
  test::HostReply list(const std::string& query) {
    return host.call("list_memory_notes", {{"projectPath", project.string()}, {"query", query}});
  }
  test::HostReply report(const std::string& title, const std::string& content) {
    return host.call("export_review_report", {{"projectPath", project.string()}, {"title", title}, {"content", content}});
  }
};

TEST_F(MemoryNotes, WriteAndReadBack) {
  auto w = write("Sprint notes", "# Sprint\nship it ✓\n");
  ASSERT_TRUE(w.ok) << w.error;
  // A note save answers just the file name. A report export answers a full path instead.
  EXPECT_EQ(w.value, "Sprint notes.md");
  EXPECT_EQ(read_text(memory / "Sprint notes.md"), "# Sprint\nship it ✓\n");
  auto r = read("Sprint notes");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value, "# Sprint\nship it ✓\n");

  // Replaced whole by a second save.
  ASSERT_TRUE(write("Sprint notes", "short").ok);
  // The second content is shorter than the first, so any leftover tail of "# Sprint…" would show
  // that the file was not replaced whole.
  EXPECT_EQ(read("Sprint notes").value, "short");

  struct Case {
    std::string title;
    std::string file;
  } cases[] = {{"notes.md", "notes.md"}, {"?? !!", "?? !!.md"}, {"日本語", "日本語.md"}};
  for (const auto& c : cases) {
    auto saved = write(c.title, c.title);
    ASSERT_TRUE(saved.ok) << saved.error;
    EXPECT_EQ(saved.value, c.file);
    EXPECT_EQ(read_text(memory / c.file), c.title);
  }
  // The title "notes.md" keeps its own ".md" and gains no second one.
  EXPECT_FALSE(fs::exists(memory / "notes.md.md"));

  // The project path is cleaned and resolved like every project command's.
  auto quoted = host.call("read_memory_note", {{"projectPath", "  \"" + project.string() + "/.\"  "}, {"title", "notes"}});
  ASSERT_TRUE(quoted.ok) << quoted.error;
  EXPECT_EQ(quoted.value, "notes.md");
}

// Titles that an older rule folded onto one file: each save either answers an error or writes a
// file of its own, and leaves every note and report saved before it as it was.
TEST_F(MemoryNotes, DistinctTitlesNeverShareAFile) {
  const std::string titles[] = {"设计笔记", "会议记录", ".", "..", "-", "", "note", "Plan/v2", "Plan v2", "Plan-v2",
                                "a/b", "a\\b", "a-b", "../x", "x.md", "x.md.md", "Note", "NOTE", "café", "cafe",
                                "日本語", "😀", "😀😀", "tab\tname", "v1.2 plan", "v1.2-plan", std::string(300, 'z')};
  // Each map holds every file saved so far and the content it must still hold. A repeated key
  // means two titles landed on one file.
  std::map<fs::path, std::string> notes;    // file -> the content it must still hold
  std::map<fs::path, std::string> reports;
  for (const auto& title : titles) {
    const std::string content = "content of [" + title + "]";
    auto saved = write(title, content);
    if (saved.ok) {
      const fs::path file = memory / saved.value.get<std::string>();
      // gtest evaluates the streamed `notes[file]` only when the expectation fails, so on success
      // it inserts no empty entry.
      EXPECT_FALSE(notes.contains(file)) << title << " replaced " << notes[file];
      notes[file] = content;
      auto back = read(title);
      EXPECT_EQ(back.value, content) << title;
    } else {
      // A refused save must still give a reason.
      EXPECT_FALSE(saved.error.empty()) << title;
    }
    auto exported = report(title, content);
    if (exported.ok) {
      // A report answers its full path, so its parent shows that it stayed in the missions folder.
      const fs::path file = exported.value.get<std::string>();
      EXPECT_EQ(file.parent_path(), missions) << title;
      EXPECT_FALSE(reports.contains(file)) << title << " replaced " << reports[file];
      reports[file] = content;
    }
    // After every save, each earlier file is re-read, which catches a later title that overwrites
    // an earlier one.
    for (const auto& [file, held] : notes) EXPECT_EQ(read_text(file), held) << "after " << title;
    for (const auto& [file, held] : reports) EXPECT_EQ(read_text(file), held) << "after " << title;
  }
  // Letters of every script are kept, not folded away.
  EXPECT_EQ(read_text(memory / "设计笔记.md"), "content of [设计笔记]");
  EXPECT_EQ(read_text(memory / "会议记录.md"), "content of [会议记录]");
}

// Notes an agent wrote into the folder itself: every listed entry opens, and saves, exactly
// that file.
TEST_F(MemoryNotes, ListedNotesOpenThemselves) {
  const std::string names[] = {"Design Notes.md", "Design-Notes.md", "café.md", "日本語.md", "v1.2 plan.md",
                               "v1.2-plan.md", "back\\slash.md", "😀.md", "x.MD.md"};
  for (const auto& name : names) dir.write("project/.tandrel/memory/" + name, "by agent: " + name);
  // This file's name is the decomposed form of "café". Titles resolve to the composed form, so no
  // title reaches it and the listing must skip it.
  dir.write("project/.tandrel/memory/nfd-cafe\u0301.md", "not reachable by a title");
  auto listed = list("");
  ASSERT_TRUE(listed.ok) << listed.error;
  std::vector<std::string> got;
  for (const auto& n : listed.value) got.push_back(n.get<std::string>());
  std::vector<std::string> want(std::begin(names), std::end(names));
  // The listing is expected in byte order. For example, "Design Notes.md" comes before
  // "Design-Notes.md" because a space (0x20) sorts below "-" (0x2D).
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  for (const auto& name : got) {
    // A listed name works as a title because ".md" is optional in a title and is not added twice.
    EXPECT_EQ(read(name).value, "by agent: " + name) << name;
    auto saved = write(name, "edited " + name);
    ASSERT_TRUE(saved.ok) << saved.error;
    EXPECT_EQ(saved.value, name);
  }
  for (const auto& name : names) EXPECT_EQ(read_text(memory / name), "edited " + name) << name;
  // The saves of "café.md" above must leave the decomposed file untouched.
  EXPECT_EQ(read_text(memory / "nfd-cafe\u0301.md"), "not reachable by a title");
}

TEST_F(MemoryNotes, ReadFailures) {
  EXPECT_EQ(read("Nothing yet").error, kEnoent);
  dir.write("project/.tandrel/memory/latin1.md", "caf\xE9");
  // A note whose bytes are not UTF-8 is refused on read rather than returned.
  EXPECT_EQ(read("latin1").error, "stream did not contain valid UTF-8");
  auto not_folder = host.call("read_memory_note", {{"projectPath", (dir.path() / "missing").string()}, {"title", "x"}});
  EXPECT_EQ(not_folder.error, "Project path is not a directory: " + (dir.path() / "missing").string());
}

TEST_F(MemoryNotes, ListingFiltersAndSorts) {
  auto empty = list("");
  ASSERT_TRUE(empty.ok) << empty.error;
  EXPECT_EQ(empty.value, Json::array());
  // Listing an empty project creates the memory folder instead of failing.
  EXPECT_TRUE(fs::is_directory(memory));  // created by the listing

  // The expected order is bytewise: uppercase "Sprint…" and "Zed" come before lowercase, and
  // "été.md" comes last because its first byte is 0xC3. "loud.MD", "plain.txt", ".md" and the
  // invalid-UTF-8 name are filtered out.
  for (const char* name : {"beta.md", "Sprint-notes.md", "alpha.md", "Zed.md", "loud.MD", "plain.txt", ".md",
                           "with blank.md", "été.md"}) {
    dir.write("project/.tandrel/memory/" + std::string(name), "x");
  }
  fs::create_directories(memory / "folder.md");  // entries are not checked for being files
  dir.write(std::string("project/.tandrel/memory/bad-\xFF.md"), "x");

  auto all = list("");
  ASSERT_TRUE(all.ok) << all.error;
  EXPECT_EQ(all.value, Json::array({"Sprint-notes.md", "Zed.md", "alpha.md", "beta.md", "folder.md",
                                    "with blank.md", "été.md"}));
  // The folder entry is removed before the per-name reads at the end, because opening a directory
  // as a note fails.
  fs::remove_all(memory / "folder.md");
  all = list("");
  struct Case {
    std::string query;
    Json names;
  } cases[] = {
      {"SPRINT", Json::array({"Sprint-notes.md"})},
      {"a.md", Json::array({"alpha.md", "beta.md"})},
      {"ÉTÉ", Json::array({"été.md"})},
      {"nothing", Json::array()},
  };
  for (const auto& c : cases) {
    auto r = list(c.query);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.value, c.names) << c.query;
  }
  // Every listed name opens itself.
  for (const auto& name : all.value) {
    auto r = read(name.get<std::string>());
    EXPECT_TRUE(r.ok) << name << ": " << r.error;
  }
}

TEST_F(MemoryNotes, ReviewReports) {
  auto r = report("Mission 3 review", "## Review\n");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value, (missions / "Mission 3 review-review.md").string());
  EXPECT_EQ(read_text(missions / "Mission 3 review-review.md"), "## Review\n");
  auto md = report("final.md", "x");
  ASSERT_TRUE(md.ok) << md.error;
  EXPECT_EQ(md.value, (missions / "final.md-review.md").string());
  // Here the project path names a file, not a folder. The check `rfind(prefix, 0) == 0` tests that
  // the error starts with the prefix.
  auto not_folder = host.call("export_review_report",
                              {{"projectPath", (project / ".tandrel" / "missions" / "final.md-review.md").string()},
                               {"title", "x"}, {"content", "x"}});
  EXPECT_EQ(not_folder.error.rfind("Project path is not a directory: ", 0), 0u);
}

// Links planted in the project: every command refuses, and nothing outside is read or written.
TEST_F(MemoryNotes, LinksCannotLeadOutsideTheProject) {
  // Both `outside/Secret.md` and `outside/memory/Secret.md` exist, so that links at either level
  // would reach a real file if they were followed.
  const fs::path outside = dir.path() / "outside";
  dir.write("outside/Secret.md", "outside secret");
  dir.write("outside/memory/Secret.md", "outside secret");

  const std::string hidden_notes = ".tandrel is a link; memory notes are kept only in a real folder inside the project";
  const std::string hidden_reports = ".tandrel is a link; review reports are kept only in a real folder inside the project";
  struct Setup {
    std::string name;
    std::function<void()> plant;
    std::string notes_error;   // what every note command answers
    std::string report_error;  // what the report export answers
    bool listing_refused;
  } setups[] = {
      {"hidden folder linked", [&] { fs::create_symlink(outside, project / ".tandrel"); }, hidden_notes, hidden_reports,
       true},
      {"memory folder linked",
       [&] {
         fs::create_directories(project / ".tandrel");
         fs::create_symlink(outside, memory);
         fs::create_symlink(outside, missions);
       },
       ".tandrel/memory is a link; memory notes are kept only in a real folder inside the project",
       ".tandrel/missions is a link; review reports are kept only in a real folder inside the project", true},
      {"note and report linked",
       [&] {
         fs::create_directories(memory);
         fs::create_directories(missions);
         fs::create_symlink(outside / "Secret.md", memory / "Secret.md");
         fs::create_symlink(outside / "Secret.md", missions / "Secret-review.md");
       },
       kOutsideProjectMemory, kOutsideProjectMemory, false},
      {"dangling note and report",
       [&] {
         fs::create_directories(memory);
         fs::create_directories(missions);
         fs::create_symlink(outside / "new.md", memory / "Secret.md");
         fs::create_symlink(outside / "new.md", missions / "Secret-review.md");
       },
       kOutsideProjectMemory, kOutsideProjectMemory, false},
  };
  for (const auto& s : setups) {
    // `remove_all` deletes a symlink without following it, so each setup starts with no `.tandrel`
    // and the outside folder stays intact.
    fs::remove_all(project / ".tandrel");
    s.plant();
    EXPECT_EQ(read("Secret").error, s.notes_error) << s.name;
    EXPECT_EQ(write("Secret", "overwritten").error, s.notes_error) << s.name;
    EXPECT_EQ(report("Secret", "overwritten").error, s.report_error) << s.name;
    // When only the note file is a link, the folder itself is real, and listing it is not refused.
    if (s.listing_refused) {
      EXPECT_EQ(list("").error, s.notes_error) << s.name;
    }
    EXPECT_EQ(read_text(outside / "Secret.md"), "outside secret") << s.name;
    EXPECT_EQ(read_text(outside / "memory" / "Secret.md"), "outside secret") << s.name;
    // The dangling links point at `new.md`; following one on write would create it outside the
    // project.
    EXPECT_FALSE(fs::exists(outside / "new.md")) << s.name;
    EXPECT_FALSE(fs::exists(outside / "Secret-review.md")) << s.name;
    EXPECT_FALSE(fs::exists(outside / "memory" / "memory")) << s.name;
  }
  // Nothing was created in the outside folder at all.
  std::vector<std::string> entries;
  // `recursive_directory_iterator` does not follow symlinks by default. Exactly the three planted
  // entries must remain, which proves no setup created anything outside, such as a missions
  // folder.
  for (const auto& e : fs::recursive_directory_iterator(outside)) entries.push_back(fs::relative(e.path(), outside));
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::string>{"Secret.md", "memory", "memory/Secret.md"}));
}

// A note that is a FIFO or a device is answered at once, never opened for reading or writing.
TEST_F(MemoryNotes, NotesThatNeverEndAreAnswered) {
  fs::create_directories(memory);
  // With no writer, an open of this FIFO for reading would block. The quick "Path is not a file"
  // answer shows that the type is checked before any open.
  ASSERT_EQ(::mkfifo((memory / "Pipe.md").c_str(), 0600), 0);
  fs::create_directories(memory / "Folder.md");
  struct Case {
    std::string title;
    std::string error;
  } cases[] = {
      {"Pipe", "Path is not a file"},
      {"Folder", "Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read(c.title).error, c.error) << c.title;
    EXPECT_EQ(write(c.title, "x").error, c.error) << c.title;
  }
  // The refused write must not have replaced the FIFO with a regular file.
  EXPECT_TRUE(fs::is_fifo(memory / "Pipe.md"));
  fs::create_directories(missions);
  ASSERT_EQ(::mkfifo((missions / "Pipe-review.md").c_str(), 0600), 0);
  EXPECT_EQ(report("Pipe", "x").error, "Path is not a file");
  // A FIFO or folder inside the memory folder does not make the listing fail.
  EXPECT_TRUE(list("").ok);
}

// The note written by project id (under the host's working folder) keeps the same folder rules.
TEST(MemoryNoteById, RefusesLinkedFoldersWithTheReasonAndSavesWhole) {
  TempDir dir;
  TempDir data;
  const fs::path base = dir.path() / "base";
  dir.write("outside/keep.md", "outside");
  fs::create_directories(base / ".tandrel");
  fs::create_symlink(dir.path() / "outside", base / ".tandrel" / "memory");
  // The host takes `base` as its working folder at start. The previous working folder is restored
  // so the rest of the test is unaffected.
  const fs::path previous = fs::current_path();
  fs::current_path(base);
  HostClient host({{"XDG_DATA_HOME", data.path().string()}});
  fs::current_path(previous);
  const Json args{{"projectId", "p1"}, {"title", "keep"}, {"content", "through the link"}};
  EXPECT_EQ(host.call("create_memory_note", args).error,
            ".tandrel/memory is a link; memory notes are kept only in a real folder inside the project");
  EXPECT_EQ(read_text(dir.path() / "outside/keep.md"), "outside");

  // `fs::remove` deletes the link itself, not the outside folder it points to.
  fs::remove(base / ".tandrel" / "memory");
  fs::create_directories(base / ".tandrel" / "memory");
  dir.write("base/.tandrel/memory/keep.md", "old");
  // Owner read and write only, so the check below can tell that the save kept the file's existing
  // mode.
  fs::permissions(base / ".tandrel/memory/keep.md", fs::perms::owner_read | fs::perms::owner_write);
  auto saved = host.call("create_memory_note", args);
  ASSERT_TRUE(saved.ok) << saved.error;
  // The reply names the note as the project id followed by the path relative to the working
  // folder.
  EXPECT_EQ(saved.value, "p1:.tandrel/memory/keep.md");
  EXPECT_EQ(read_text(base / ".tandrel/memory/keep.md"), "through the link");
  EXPECT_EQ(fs::status(base / ".tandrel/memory/keep.md").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace
}  // namespace tandrel::filesystem
