// The git views against repositories that make git wait, fail, or print far too much, and names
// that only open when taken as git stored them: every run ends within its limit, answers git's
// own failure, stays within its cap, and leaves no git process behind.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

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

void write_file(const fs::path& file, const std::string& content) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << content;
}

// A repository with one committed file, a.txt, changed since.
fs::path make_repo(const fs::path& repo) {
  fs::create_directories(repo);
  git(repo, {"init", "-q"});
  write_file(repo / "a.txt", "one\n");
  git(repo, {"add", "a.txt"});
  git(repo, {"commit", "-q", "-m", "first"});
  write_file(repo / "a.txt", "one\ntwo\n");
  return repo;
}

// The processes whose working folder lies in `folder` (git runs there); none of them is ours.
std::vector<pid_t> processes_in(const fs::path& folder) {
  std::vector<pid_t> found;
  const std::string prefix = fs::canonical(folder).string();
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    const auto cwd = fs::read_symlink(entry.path() / "cwd", ec).string();
    if (!ec && cwd.starts_with(prefix)) found.push_back(std::stoi(name));
  }
  return found;
}

// Waits (up to a generous limit) until no process runs in `folder`; those still there.
std::vector<pid_t> processes_left_in(const fs::path& folder) {
  for (int i = 0; i < 100; ++i) {
    if (processes_in(folder).empty()) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return processes_in(folder);
}

// Where a planted FIFO makes git wait for a writer that never comes.
const char* const kFifoPlaces[] = {"HEAD", "config", "objects/info/alternates"};

fs::path repo_with_fifo(const fs::path& root, const std::string& place) {
  fs::path repo = make_repo(root / ("fifo-" + std::to_string(std::hash<std::string>{}(place))));
  fs::remove(repo / ".git" / place);
  EXPECT_EQ(::mkfifo((repo / ".git" / place).c_str(), 0600), 0);
  return repo;
}

TEST(GitLimits, AFifoInTheRepositoryEndsInAnErrorWhileOtherCommandsAnswer) {
  TempDir dir, data;
  // A short limit for the test; the app's own is a minute.
  HostClient host({{"XDG_DATA_HOME", data.path().string()}, {"TANDREL_GIT_TIME_LIMIT_MS", "1500"}});
  for (const char* place : kFifoPlaces) {
    const fs::path repo = repo_with_fifo(dir.path(), place);
    const auto status = host.send("git_status", {{"path", repo.string()}});
    const auto diff = host.send("git_diff", {{"path", repo.string()}});
    // Commands of the same kind, asked while git waits, answer without waiting on it.
    for (const auto& [cmd, args] : std::vector<std::pair<std::string, Json>>{
             {"get_cwds", Json::object()},
             {"detect_shells", Json::object()},
             {"scan_project", {{"path", dir.path().string()}}},
             {"list_files", {{"projectId", "p"}, {"path", dir.path().string()}}}}) {
      auto reply = host.call(cmd, args, std::chrono::seconds(30));
      EXPECT_NE(reply.error, "timeout") << place << ": " << cmd;
    }
    for (auto id : {status, diff}) {
      auto reply = host.wait_reply(id, std::chrono::seconds(60));
      ASSERT_TRUE(reply) << place;
      EXPECT_FALSE(reply->ok) << place << ": " << reply->line;
      EXPECT_EQ(reply->error, "git did not finish within 1.5 seconds and was stopped") << place;
    }
    EXPECT_EQ(processes_left_in(repo), std::vector<pid_t>{}) << place;
  }
}

TEST(GitLimits, GitRunsEndWithTheApp) {
  TempDir dir, data;
  const fs::path repo = repo_with_fifo(dir.path(), "HEAD");
  {
    // The app's own limit: git is still waiting when the app exits.
    HostClient host({{"XDG_DATA_HOME", data.path().string()}});
    host.send("git_status", {{"path", repo.string()}});
    for (int i = 0; i < 100 && processes_in(repo).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_FALSE(processes_in(repo).empty()) << "git never started";
    host.close_and_wait();
  }
  EXPECT_EQ(processes_left_in(repo), std::vector<pid_t>{});
}

TEST(GitLimits, RepositoriesGitCannotReadAnswerGitsMessage) {
  TempDir dir, data;
  struct Case {
    const char* label;
    std::function<void(const fs::path&)> spoil;
    const char* message;  // part of git's own words
  } cases[] = {
      {"a corrupt index", [](const fs::path& repo) { fs::resize_file(repo / ".git" / "index", 10); },
       "index file smaller than expected"},
      // The tests run as root; git refuses a repository of another owner all the same.
      {"a repository of another owner",
       [](const fs::path& repo) {
         for (const auto& entry : fs::recursive_directory_iterator(repo)) ASSERT_EQ(::lchown(entry.path().c_str(), 12345, 12345), 0);
         ASSERT_EQ(::lchown(repo.c_str(), 12345, 12345), 0);
       },
       "dubious ownership"},
  };
  HostClient host({{"XDG_DATA_HOME", data.path().string()}});
  for (const auto& c : cases) {
    const fs::path repo = make_repo(dir.path() / c.label);
    c.spoil(repo);
    for (const char* cmd : {"git_status", "git_changed_files", "git_diff", "git_diff_stat"}) {
      auto reply = host.call(cmd, {{"path", repo.string()}});
      ASSERT_FALSE(reply.ok) << c.label << ": " << cmd << ": " << reply.line;
      // git diff words a repository it refuses as no repository at all; the status says why.
      if (std::string_view(cmd).starts_with("git_diff")) continue;
      EXPECT_NE(reply.error.find(c.message), std::string::npos) << c.label << ": " << cmd << ": " << reply.error;
    }
  }
}

TEST(GitLimits, RunsThatFailAtTheDescriptorLimitAnswerTheFailure) {
  TempDir dir, data;
  const fs::path repo = make_repo(dir.path() / "repo");
  // The host under a descriptor limit it can start with but too low to run git beside it.
  const fs::path wrapper = dir.path() / "low-limit-host";
  std::ofstream(wrapper) << "#!/bin/sh\nulimit -n 16\nexec '" << TANDREL_HOST_PATH << "'\n";
  fs::permissions(wrapper, fs::perms::owner_all);
  HostClient host({{"XDG_DATA_HOME", data.path().string()}}, wrapper.string());
  for (const char* cmd : {"git_status", "git_changed_files", "git_diff", "git_diff_stat"}) {
    auto reply = host.call(cmd, {{"path", repo.string()}});
    ASSERT_FALSE(reply.ok) << cmd << ": " << reply.line;
    EXPECT_NE(reply.error.find("Too many open files"), std::string::npos) << cmd << ": " << reply.error;
  }
}

TEST(GitLimits, ADiffPastTheCapIsShownAsTooLarge) {
  TempDir dir, data;
  const fs::path repo = make_repo(dir.path() / "repo");
  std::string big;
  for (int i = 0; big.size() <= kGitViewCap + 1024 * 1024; ++i) big += "row," + std::to_string(i) + ",some text\n";
  write_file(repo / "data.csv", "header\n");
  git(repo, {"add", "data.csv"});
  git(repo, {"commit", "-q", "-m", "csv"});
  write_file(repo / "data.csv", big);

  HostClient host({{"XDG_DATA_HOME", data.path().string()}});
  const std::string too_large = "diff too large to show (more than 4 MiB)";
  auto diff = host.call("git_diff", {{"path", repo.string()}});
  ASSERT_TRUE(diff.ok) << diff.error;
  EXPECT_EQ(diff.value, too_large);
  auto status = host.call("git_status", {{"path", repo.string()}});
  ASSERT_TRUE(status.ok) << status.error;
  EXPECT_EQ(status.value["diff"], too_large);
  EXPECT_EQ(status.value["changedFiles"], Json::array({"a.txt", "data.csv"}));
  EXPECT_NE(status.value["diffStat"].get<std::string>().find("data.csv"), std::string::npos);
  EXPECT_LT(status.line.size(), kGitViewCap);
  // A diff just under the cap is shown whole.
  write_file(repo / "data.csv", "header\n" + big.substr(0, kGitViewCap / 2));
  auto whole = host.call("git_diff", {{"path", repo.string()}});
  ASSERT_TRUE(whole.ok) << whole.error;
  EXPECT_NE(whole.value.get<std::string>().find("diff --git a/data.csv b/data.csv\n"), std::string::npos);
  EXPECT_EQ(processes_left_in(repo), std::vector<pid_t>{});
}

TEST(GitLimits, ChangedFilesOpenAsTheyAreGiven) {
  TempDir dir, data;
  const fs::path repo = make_repo(dir.path() / "repo");
  // Names git quotes in its text for the user; each entry must open the file itself.
  const std::vector<std::string> names = {
      "caf\xC3\xA9.txt", "\xE6\x97\xA5\xE6\x9C\xAC.md", "say \"hi\".txt", "tab\there.txt", " leading space.txt",
      "trailing space .txt", "back\\slash.txt", "sub/\xC3\xBC" "ber.txt", "line\nfeed.txt",
  };
  for (const auto& name : names) write_file(repo / name, "content of " + name);
  write_file(repo / "to be renamed.txt", "moved\n");
  // A folder git knows, so that its new files are listed one by one rather than as the folder.
  write_file(repo / "sub/kept.txt", "kept\n");
  git(repo, {"add", "to be renamed.txt", "sub/kept.txt"});
  git(repo, {"commit", "-q", "-m", "rename me"});
  git(repo, {"mv", "to be renamed.txt", "r\xC3\xA9named.txt"});

  HostClient host({{"XDG_DATA_HOME", data.path().string()}});
  for (const fs::path& folder : {repo, repo / "sub"}) {
    auto files = host.call("git_changed_files", {{"path", folder.string()}});
    ASSERT_TRUE(files.ok) << files.error;
    auto status = host.call("git_status", {{"path", folder.string()}});
    ASSERT_TRUE(status.ok) << status.error;
    EXPECT_EQ(status.value["changedFiles"], files.value);
    // git's own text keeps its quoting.
    EXPECT_NE(status.value["statusText"].get<std::string>().find("caf\\303\\251.txt\""), std::string::npos);
    std::vector<std::string> opened;
    for (const auto& entry : files.value) {
      const fs::path file = (folder / entry.get<std::string>()).lexically_normal();
      auto read = host.call("read_file", {{"path", file.string()}});
      ASSERT_TRUE(read.ok) << entry << ": " << read.error;
      opened.push_back(fs::relative(file, repo).string());
    }
    std::vector<std::string> expected = names;
    expected.push_back("a.txt");
    expected.push_back("r\xC3\xA9named.txt");
    std::sort(expected.begin(), expected.end());
    std::sort(opened.begin(), opened.end());
    EXPECT_EQ(opened, expected) << folder;
  }
}

}  // namespace
}  // namespace tandrel::git
