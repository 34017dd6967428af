// The git views on real repositories made by each test: branch, changed files, status text,
// diff statistics and diff; failures; and repositories whose config names programs that must
// never run while we only look.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "git/git_run.h"
#include "git/git_setup.h"
#include "lib/process.h"
#include "support/host_client.h"
#include "support/temp_dir.h"

namespace tandrel::git {
namespace {

namespace fs = std::filesystem;
using test::HostClient;
using test::TempDir;

using test_setup::git;

// A repository with one committed file, a.txt.
fs::path make_repo(const TempDir& dir, const std::string& name = "repo") {
  fs::path repo = dir.path() / name;
  fs::create_directories(repo);
  git(repo, {"init", "-q"});
  std::ofstream(repo / "a.txt") << "one\n";
  git(repo, {"add", "a.txt"});
  git(repo, {"commit", "-q", "-m", "first"});
  return repo;
}

void write_file(const fs::path& file, const std::string& content) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << content;
}

TEST(ChangedFilesFromStatus, GivesEachPathAsGitStoredIt) {
  using namespace std::string_literals;
  struct Case {
    std::string output;
    bool cut;
    std::vector<std::string> files;
  } cases[] = {
      {""s, false, {}},
      {" M a.txt\0?? new.txt\0"s, false, {"a.txt", "new.txt"}},
      {"R  new.txt\0old.txt\0?? b\0"s, false, {"new.txt", "b"}},            // a rename: its new path only
      {" C copy.txt\0orig.txt\0"s, false, {"copy.txt"}},
      {"?? a b.txt\0?? \tlead\0??  space\0"s, false, {"a b.txt", "\tlead", " space"}},  // unquoted, untrimmed
      {"?? caf\xC3\xA9.txt\0?? \"q\".txt\0"s, false, {"caf\xC3\xA9.txt", "\"q\".txt"}},
      {"?? line\nbreak\0"s, false, {"line\nbreak"}},
      {" M a.txt\0?? cut-sh"s, true, {"a.txt"}},                               // cut at the cap mid-entry
      {" M a.txt\0?? last"s, false, {"a.txt", "last"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(changed_files_from_status_z(c.output, c.cut), c.files) << c.output;
  }
}

TEST(ChangedFilesFromStatus, PathsFromTheTopAreMadeRelativeToTheFolder) {
  struct Case {
    std::string path, prefix, relative;
  } cases[] = {
      {"a.txt", "", "a.txt"},
      {"sub/a.txt", "sub/", "a.txt"},
      {"a.txt", "sub/", "../a.txt"},
      {"sub/deep/x", "sub/", "deep/x"},
      {"other/x", "sub/deep/", "../../other/x"},
      {"sub/x", "sub/deep/", "../x"},
      {"subway/x", "sub/", "../subway/x"},  // a shared start of a name is not a shared folder
      {"sub", "sub/", "../sub"},
      {"new dir/", "sub/", "../new dir/"},
  };
  for (const auto& c : cases) EXPECT_EQ(relative_to_prefix(c.path, c.prefix), c.relative) << c.path << " in " << c.prefix;
}

TEST(GitStatusRecord, SerialisesItsKeysInOrder) {
  GitStatus s{"main", {"a"}, "st", "ds", "d"};
  OrderedJson j = to_json(s);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"branch", "changedFiles", "statusText", "diffStat", "diff"}));
}

// A script that leaves a marker file when something runs it.
fs::path trap(const fs::path& folder, const std::string& name) {
  fs::path script = folder / name;
  std::ofstream(script) << "#!/bin/sh\ntouch \"" << (folder / (name + ".ran")).string() << "\"\ncat\n";
  fs::permissions(script, fs::perms::owner_all);
  return script;
}

class GitViews : public ::testing::Test {
 protected:
  TempDir dir;
  TempDir data;
  HostClient host{{{"XDG_DATA_HOME", data.path().string()}}};

  test::HostReply call(const std::string& cmd, const fs::path& path) {
    return host.call(cmd, {{"path", path.string()}});
  }
};

TEST_F(GitViews, ModifiedAndUntrackedFilesThroughTheHost) {
  fs::path repo = make_repo(dir);
  write_file(repo / "a.txt", "one\ntwo\n");
  write_file(repo / "new.txt", "fresh\n");

  auto status = call("git_status", repo);
  ASSERT_TRUE(status.ok) << status.error;
  EXPECT_EQ(status.value["branch"], "main");
  EXPECT_EQ(status.value["changedFiles"], Json::array({"a.txt", "new.txt"}));
  EXPECT_EQ(status.value["statusText"], " M a.txt\n?? new.txt\n");
  EXPECT_EQ(status.value["diffStat"], " a.txt | 1 +\n 1 file changed, 1 insertion(+)\n");
  const std::string diff = status.value["diff"];
  EXPECT_EQ(diff.rfind("diff --git a/a.txt b/a.txt\n", 0), 0u) << diff;
  EXPECT_NE(diff.find("\n+two\n"), std::string::npos) << diff;
  std::vector<std::string> keys;
  for (auto it = status.ordered_value.begin(); it != status.ordered_value.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"branch", "changedFiles", "statusText", "diffStat", "diff"}));

  auto files = call("git_changed_files", repo);
  ASSERT_TRUE(files.ok) << files.error;
  EXPECT_EQ(files.value, Json::array({"a.txt", "new.txt"}));
  auto d = call("git_diff", repo);
  ASSERT_TRUE(d.ok) << d.error;
  EXPECT_EQ(d.value, diff);
  auto ds = call("git_diff_stat", repo);
  ASSERT_TRUE(ds.ok) << ds.error;
  EXPECT_EQ(ds.value, status.value["diffStat"]);
}

TEST_F(GitViews, StatusCarriesWhatTheSeparateViewsGive) {
  // Changes whose statistics and patch take other forms than plain lines: binary, mode only, a
  // quoted name, a deletion, in the top folder and in a subfolder.
  fs::path repo = make_repo(dir);
  write_file(repo / "bin.dat", std::string("\0\1", 2));
  write_file(repo / "sub/mode.sh", "echo\n");
  write_file(repo / "sub/line\nbreak.txt", "x\n");
  write_file(repo / "gone.txt", "bye\n");
  git(repo, {"add", "-A"});
  git(repo, {"commit", "-q", "-m", "more"});
  write_file(repo / "bin.dat", std::string("\0\1\2", 3));
  fs::permissions(repo / "sub/mode.sh", fs::perms::owner_exec, fs::perm_options::add);
  write_file(repo / "sub/line\nbreak.txt", "x\ny\n");
  fs::remove(repo / "gone.txt");
  write_file(repo / "a.txt", "one\ntwo\n");
  for (const fs::path& folder : {repo, repo / "sub"}) {
    auto status = call("git_status", folder);
    ASSERT_TRUE(status.ok) << status.error;
    auto diff = call("git_diff", folder);
    auto stat = call("git_diff_stat", folder);
    ASSERT_TRUE(diff.ok && stat.ok) << diff.error << stat.error;
    EXPECT_EQ(status.value["diff"], diff.value) << folder;
    EXPECT_EQ(status.value["diffStat"], stat.value) << folder;
    EXPECT_NE(stat.value.get<std::string>().find("Bin 2 -> 3 bytes"), std::string::npos) << stat.value;
  }
}

TEST_F(GitViews, RenamesAndNamesWithBlanksAreGivenAsPathsThatOpen) {
  fs::path repo = make_repo(dir);
  git(repo, {"mv", "a.txt", "moved.txt"});
  write_file(repo / "with blank.txt", "x\n");

  auto files = call("git_changed_files", repo);
  ASSERT_TRUE(files.ok) << files.error;
  EXPECT_EQ(files.value, Json::array({"moved.txt", "with blank.txt"}));
  // The text for the user stays git's own.
  auto status = call("git_status", repo);
  ASSERT_TRUE(status.ok) << status.error;
  EXPECT_EQ(status.value["statusText"], "R  a.txt -> moved.txt\n?? \"with blank.txt\"\n");
  EXPECT_EQ(status.value["changedFiles"], files.value);
}

TEST_F(GitViews, DetachedHeadHasAnEmptyBranch) {
  fs::path repo = make_repo(dir);
  git(repo, {"checkout", "-q", "--detach"});
  auto status = call("git_status", repo);
  ASSERT_TRUE(status.ok) << status.error;
  EXPECT_EQ(status.value["branch"], "");
}

TEST_F(GitViews, DiffIsLimitedToTheFolderAndBelow) {
  fs::path repo = make_repo(dir);
  write_file(repo / "sub" / "s.txt", "s\n");
  git(repo, {"add", "."});
  git(repo, {"commit", "-q", "-m", "sub"});
  write_file(repo / "a.txt", "changed\n");
  write_file(repo / "sub" / "s.txt", "changed\n");

  auto d = call("git_diff", repo / "sub");
  ASSERT_TRUE(d.ok) << d.error;
  const std::string diff = d.value;
  EXPECT_NE(diff.find("sub/s.txt"), std::string::npos) << diff;
  EXPECT_EQ(diff.find("a.txt"), std::string::npos) << diff;
}

TEST_F(GitViews, FolderThatIsNotARepository) {
  fs::path plain = dir.path() / "plain";
  fs::create_directories(plain);
  // Keep git from finding a repository above the temporary folder.
  HostClient bounded({{"XDG_DATA_HOME", data.path().string()}, {"GIT_CEILING_DIRECTORIES", dir.path().string()}});

  auto status = bounded.call("git_status", {{"path", plain.string()}});
  ASSERT_TRUE(status.ok) << status.error;
  EXPECT_EQ(status.value, (Json{{"branch", "unknown"}, {"changedFiles", Json::array()}, {"statusText", ""},
                                {"diffStat", ""}, {"diff", ""}}));

  for (const char* cmd : {"git_diff", "git_diff_stat", "git_changed_files"}) {
    auto r = bounded.call(cmd, {{"path", plain.string()}});
    ASSERT_FALSE(r.ok) << cmd;
    // git's standard error, passed on whole with its line feed ("fatal: not a git repository"
    // from status; "warning: Not a git repository" and the usage text from diff).
    EXPECT_NE(r.error.find("ot a git repository"), std::string::npos) << cmd << ": " << r.error;
    EXPECT_EQ(r.error.back(), '\n') << cmd;
  }
}

TEST_F(GitViews, MissingFolderOrMissingGit) {
  fs::path repo = make_repo(dir);
  const Json unknown = {{"branch", "unknown"}, {"changedFiles", Json::array()}, {"statusText", ""},
                        {"diffStat", ""}, {"diff", ""}};
  const std::string enoent = "No such file or directory (os error 2)";

  auto status = call("git_status", dir.path() / "missing");
  ASSERT_TRUE(status.ok);
  EXPECT_EQ(status.value, unknown);
  auto d = call("git_diff", dir.path() / "missing");
  EXPECT_EQ(d.error, enoent);
  auto empty = host.call("git_diff", {{"path", ""}});
  EXPECT_EQ(empty.error, enoent);

  // No git on the search path. A relative entry would find the one planted in the repository
  // (the working folder of the run), which must never start.
  fs::create_directories(dir.path() / "empty-bin");
  fs::path planted = trap(repo, "git");
  HostClient no_git({{"XDG_DATA_HOME", data.path().string()}, {"PATH", (dir.path() / "empty-bin").string() + ":.:"}});
  auto s2 = no_git.call("git_status", {{"path", repo.string()}});
  ASSERT_TRUE(s2.ok);
  EXPECT_EQ(s2.value, unknown);
  auto d2 = no_git.call("git_diff", {{"path", repo.string()}});
  EXPECT_EQ(d2.error, enoent);
  EXPECT_FALSE(fs::exists(repo / "git.ran"));
}

TEST_F(GitViews, RepositoryConfigCannotMakeTheViewsRunPrograms) {
  fs::path repo = make_repo(dir);
  write_file(repo / "b.dat", "data\n");
  git(repo, {"add", "b.dat"});
  git(repo, {"commit", "-q", "-m", "data"});
  fs::path traps = dir.path() / "traps";
  fs::create_directories(traps);
  git(repo, {"config", "core.fsmonitor", trap(traps, "fsmonitor").string()});
  git(repo, {"config", "diff.external", trap(traps, "external").string()});
  git(repo, {"config", "diff.conv.textconv", trap(traps, "textconv").string()});
  // Content filters, one under a name that -c could not even spell; a required filter that we
  // switch off must not fail the views either.
  git(repo, {"config", "filter.odd=name.clean", trap(traps, "clean").string()});
  git(repo, {"config", "filter.odd=name.required", "true"});
  git(repo, {"config", "filter.proc.process", trap(traps, "process").string()});
  write_file(repo / ".gitattributes", "*.txt diff=conv filter=odd=name\n*.dat filter=proc\n");
  write_file(repo / "b.dat", "data\nmore\n");
  fs::create_directories(repo / ".git" / "hooks");
  write_file(repo / "a.txt", "one\ntwo\n");

  auto status = call("git_status", repo);
  ASSERT_TRUE(status.ok) << status.error;
  for (const char* cmd : {"git_diff", "git_diff_stat", "git_changed_files"}) {
    auto r = call(cmd, repo);
    EXPECT_TRUE(r.ok) << cmd << ": " << r.error;
  }
  for (const char* name : {"fsmonitor", "external", "textconv", "clean", "process"}) {
    EXPECT_FALSE(fs::exists(traps / (std::string(name) + ".ran"))) << name << " was started";
  }
  // The real diff, not a driver's rendering of it.
  EXPECT_NE(status.value["diff"].get<std::string>().find("\n+two\n"), std::string::npos);

  // The traps are real: plain git does start them (the stand-in filter process then fails git's
  // protocol, so the exit status of these runs says nothing).
  process::RunOptions plain;
  plain.cwd = repo;
  ASSERT_TRUE(process::run_process("git", {"status", "--short"}, plain));
  ASSERT_TRUE(process::run_process("git", {"diff", "a.txt"}, plain));
  ASSERT_TRUE(process::run_process("git", {"diff", "b.dat"}, plain));
  EXPECT_TRUE(fs::exists(traps / "fsmonitor.ran"));
  EXPECT_TRUE(fs::exists(traps / "external.ran"));
  EXPECT_TRUE(fs::exists(traps / "clean.ran"));
  EXPECT_TRUE(fs::exists(traps / "process.ran"));
}

// Gives a file a newer time with the same size and content: git must read it through its clean
// filter to tell whether it changed.
void touch_later(const fs::path& file) {
  fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(10));
}

// A repository with an embedded repository in `name`, whose own config names the filter.
fs::path embed_repository(const TempDir& dir, const fs::path& trap, const std::string& name) {
  fs::path repo = make_repo(dir);
  fs::path sub = repo / name;
  fs::create_directories(sub);
  git(sub, {"init", "-q"});
  write_file(sub / "s.txt", "inner\n");
  git(sub, {"add", "s.txt"});
  git(sub, {"commit", "-q", "-m", "inner"});
  git(repo, {"add", name});
  git(repo, {"commit", "-q", "-m", "embed"});
  git(sub, {"config", "filter.evil.clean", trap.string()});
  write_file(sub / ".gitattributes", "*.txt filter=evil\n");
  touch_later(sub / "s.txt");
  return repo;
}

// Where a project's own config can name a filter: each case sets `filter.evil.clean` to a trap
// there and touches a file the filter applies to; returns the folder whose views are read.
struct FilterPlace {
  const char* label;
  fs::path (*set_up)(const TempDir& dir, const fs::path& trap);
};

const FilterPlace kProjectFilterPlaces[] = {
    {"an embedded repository's own config",
     [](const TempDir& dir, const fs::path& trap) { return embed_repository(dir, trap, "sub"); }},
    {"an embedded repository whose folder name is not UTF-8",
     [](const TempDir& dir, const fs::path& trap) { return embed_repository(dir, trap, "sub\xff"); }},
    {"a driver whose name is not UTF-8",
     [](const TempDir& dir, const fs::path& trap) {
       fs::path repo = make_repo(dir);
       git(repo, {"config", "filter.\xfe\xff.clean", trap.string()});
       write_file(repo / ".gitattributes", "*.txt filter=\xfe\xff\n");
       touch_later(repo / "a.txt");
       return repo;
     }},
    {"a submodule's config under .git/modules",
     [](const TempDir& dir, const fs::path& trap) {
       fs::path other = make_repo(dir, "other");
       fs::path repo = make_repo(dir);
       git(repo, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", other.string(), "mod"});
       git(repo, {"commit", "-q", "-m", "module"});
       git(repo / "mod", {"config", "filter.evil.clean", trap.string()});
       write_file(repo / "mod" / ".gitattributes", "*.txt filter=evil\n");
       touch_later(repo / "mod" / "a.txt");
       return repo;
     }},
    {"a file the local config includes",
     [](const TempDir& dir, const fs::path& trap) {
       fs::path repo = make_repo(dir);
       write_file(repo / ".git" / "extra.cfg", "[filter \"evil\"]\n\tclean = " + trap.string() + "\n");
       git(repo, {"config", "include.path", "extra.cfg"});
       write_file(repo / ".gitattributes", "*.txt filter=evil\n");
       touch_later(repo / "a.txt");
       return repo;
     }},
    {"the worktree config",
     [](const TempDir& dir, const fs::path& trap) {
       fs::path repo = make_repo(dir);
       git(repo, {"config", "extensions.worktreeConfig", "true"});
       git(repo, {"config", "--worktree", "filter.evil.clean", trap.string()});
       write_file(repo / ".gitattributes", "*.txt filter=evil\n");
       touch_later(repo / "a.txt");
       return repo;
     }},
};

TEST_F(GitViews, FiltersNamedAnywhereInTheProjectsConfigDoNotRun) {
  for (const auto& place : kProjectFilterPlaces) {
    TempDir case_dir;
    fs::path traps = case_dir.path() / "traps";
    fs::create_directories(traps);
    const fs::path repo = place.set_up(case_dir, trap(traps, "clean"));
    for (const char* cmd : {"git_status", "git_diff", "git_diff_stat", "git_changed_files"}) {
      auto r = call(cmd, repo);
      EXPECT_TRUE(r.ok) << place.label << ", " << cmd << ": " << r.error;
    }
    EXPECT_FALSE(fs::exists(traps / "clean.ran")) << place.label << ": the filter was started";
    // The trap is real: plain git starts it.
    process::RunOptions plain;
    plain.cwd = repo;
    ASSERT_TRUE(process::run_process("git", {"status", "--short"}, plain));
    ASSERT_TRUE(process::run_process("git", {"diff"}, plain));
    EXPECT_TRUE(fs::exists(traps / "clean.ran")) << place.label << ": plain git did not start the filter";
  }
}

TEST(GitViewsUserFilters, FiltersOfTheUsersOwnConfigKeepWorking) {
  // A filter set up in the user's global config, as git-lfs is: the stored form differs from
  // the work tree's, so only a view that runs the filter sees an unchanged file as unchanged.
  const std::string clean = "sed -e s/^/stored:/";
  const std::string smudge = "sed -e s/^stored://";
  struct Case {
    const char* label;
    bool project_clean;    // the project's config points the driver's clean command at a trap
    bool project_process;  // ... and adds a process command the user's config does not have
  };
  for (const Case& c : {Case{"the user's filter alone", false, false},
                        Case{"the project replaces its clean command", true, false},
                        Case{"the project adds a process command", true, true}}) {
    TempDir dir, home, data;
    write_file(home.path() / ".gitconfig", "[filter \"tag\"]\n\tclean = " + clean + "\n\tsmudge = " + smudge +
                                               "\n\trequired = true\n");
    fs::path repo = dir.path() / "repo";
    fs::create_directories(repo);
    git(repo, {"init", "-q"});
    write_file(repo / ".gitattributes", "*.txt filter=tag\n");
    write_file(repo / "a.txt", "one\n");
    git(repo, {"-c", "filter.tag.clean=" + clean, "add", ".gitattributes", "a.txt"});
    git(repo, {"commit", "-q", "-m", "first"});
    fs::path traps = dir.path() / "traps";
    fs::create_directories(traps);
    if (c.project_clean) git(repo, {"config", "filter.tag.clean", trap(traps, "clean").string()});
    if (c.project_process) git(repo, {"config", "filter.tag.process", trap(traps, "process").string()});
    // Same content, newer time: git must compare the content through the filter.
    write_file(repo / "a.txt", "one\n");

    HostClient host({{"XDG_DATA_HOME", data.path().string()}, {"HOME", home.path().string()}});
    auto status = host.call("git_status", {{"path", repo.string()}});
    if (c.project_process) {
      // git cannot be told to forget a process command, only to leave it empty, which also
      // switches the user's clean command off: the required filter then fails, and says so.
      ASSERT_FALSE(status.ok) << c.label;
      EXPECT_NE(status.error.find("filter 'tag' failed"), std::string::npos) << c.label << ": " << status.error;
    } else {
      ASSERT_TRUE(status.ok) << c.label << ": " << status.error;
      EXPECT_EQ(status.value["changedFiles"], Json::array()) << c.label << ": " << status.value["statusText"];
      EXPECT_EQ(status.value["diff"], "") << c.label;
    }
    EXPECT_FALSE(fs::exists(traps / "clean.ran")) << c.label;
    EXPECT_FALSE(fs::exists(traps / "process.ran")) << c.label;
  }
}

TEST(RunGit, FailureIsStandardErrorUntrimmedAndOutputIsLossyUtf8) {
  TempDir dir;
  fs::path repo = make_repo(dir);
  auto bad = run_git(repo, {"rev-parse", "--verify", "no-such-ref"}, {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "fatal: Needed a single revision\n");

  write_file(repo / "latin1.txt", "caf\xE9\n");
  git(repo, {"add", "latin1.txt"});
  auto shown = run_git(repo, {"show", ":latin1.txt"}, {});
  ASSERT_TRUE(shown) << shown.error();
  EXPECT_EQ(*shown, "caf\xEF\xBF\xBD\n");
}

}  // namespace
}  // namespace tandrel::git
