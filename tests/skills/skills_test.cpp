// Skills: reading SKILL.md files, listing a project's skills, and the public repository's
// listing and installation against a real git repository made by the test.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "db/db.h"
#include "lib/command_table.h"
#include "lib/runtime.h"
#include "platform/platform.h"
#include "skills/skills.h"
#include "support/host_client.h"
#include "support/temp_dir.h"
#include "terminal/manager.h"

namespace fs = std::filesystem;

namespace tandrel {
namespace {

using test::HostClient;
using test::read_text;
using test::TempDir;

// One row of the parse table: the absolute path and text go in, and the name, description,
// relative path and scope are what parse_skill must give back; label only tags failure messages.
struct ParseCase {
  const char* label;
  const char* path;
  const char* text;
  const char* name;
  const char* description;
  const char* relative_path;
  const char* scope;
};

// Every case parses against the base folder "/p". The rows pin the rules: CR LF ends lines like
// LF, a repeated key keeps its last value, outer quotes are stripped while inner ones stay, and a
// block that never reaches a closing "---" still counts. Without front matter, the name falls back
// to the skill's folder and the description to the first heading with its leading hashes removed.
// For example, "## Changelog Writer" under the changelog folder gives name "changelog" and
// description "Changelog Writer". An empty text gives "No description provided."
TEST(ParseSkill, ReadsFrontMatterWithFallbacks) {
  const std::vector<ParseCase> cases{
      {"quoted name", "/p/.codex/skills/review/SKILL.md", "---\nname: \"Code Review\"\ndescription: Reviews diffs\n---\nbody\n",
       "Code Review", "Reviews diffs", ".codex/skills/review/SKILL.md", "workspace"},
      {"CR LF", "/p/.codex/skills/review/SKILL.md", "---\r\nname: \"Code Review\"\r\ndescription: Reviews diffs\r\n---\r\n",
       "Code Review", "Reviews diffs", ".codex/skills/review/SKILL.md", "workspace"},
      {"heading fallback", "/p/.codex/skills/changelog/SKILL.md", "## Changelog Writer\nWrites the changelog.\n",
       "changelog", "Changelog Writer", ".codex/skills/changelog/SKILL.md", "workspace"},
      {"bar and empty name", "/p/.codex/skills/x/SKILL.md", "---\nname:\ndescription: |\n---\n", "", "|",
       ".codex/skills/x/SKILL.md", "workspace"},
      {"never closes", "/p/.codex/skills/x/SKILL.md", "---\ndescription: one\nname: Two\nother: 3", "Two", "one",
       ".codex/skills/x/SKILL.md", "workspace"},
      {"last value wins, quotes inside kept", "/p/.codex/skills/x/SKILL.md",
       "---\nname: a\nname: \"\"b \" c\"\"\n---\n", "b \" c", "No description provided.", ".codex/skills/x/SKILL.md",
       "workspace"},
      {"bom before marker is no front matter", "/p/.codex/skills/x/SKILL.md", "\xEF\xBB\xBF---\nname: a\n", "x",
       "\xEF\xBB\xBF---", ".codex/skills/x/SKILL.md", "workspace"},
      {"system scope", "/p/.codex/skills/.system/tool/SKILL.md", "# Tool", "tool", "Tool",
       ".codex/skills/.system/tool/SKILL.md", "system"},
      {"outside the base", "/elsewhere/s/SKILL.md", "", "s", "No description provided.", "/elsewhere/s/SKILL.md",
       "workspace"},
      {"trailing hashes stay", "/p/.codex/skills/x/SKILL.md", "# C# #\n", "x", "C# #", ".codex/skills/x/SKILL.md",
       "workspace"},
  };
  for (const auto& c : cases) {
    // parse_skill takes the text as an argument and opens no file, so none of these paths need
    // exist; scope becomes "system" for a path under a .system folder, and relativePath stays
    // absolute when the path is not under the base.
    const auto skill = skills::parse_skill(c.path, "/p", c.text);
    EXPECT_EQ(skill.name, c.name) << c.label;
    EXPECT_EQ(skill.description, c.description) << c.label;
    EXPECT_EQ(skill.path, c.path) << c.label;
    EXPECT_EQ(skill.relative_path, c.relative_path) << c.label;
    EXPECT_EQ(skill.scope, c.scope) << c.label;
  }
}

// Backslashes become slashes and a leading "./" is kept, and the empty string is accepted as
// empty. An absolute path with either slash, or any ".." part, fails with one fixed message, even
// when the ".." is joined by a backslash as in "skills/..\x".
TEST(ParseSkill, NormalizesRelativePaths) {
  const std::vector<std::pair<std::string, std::string>> ok{
      {"skills\\pdf\\SKILL.md", "skills/pdf/SKILL.md"}, {"./skills/pdf/SKILL.md", "./skills/pdf/SKILL.md"}, {"", ""}};
  for (const auto& [in, want] : ok) {
    auto got = skills::normalize_relative_path(in);
    ASSERT_TRUE(got) << in;
    EXPECT_EQ(*got, want);
  }
  for (const char* bad : {"/etc/passwd", "\\skills\\x", "skills/../../x", "..", "skills/..\\x"}) {
    auto got = skills::normalize_relative_path(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error(), "Skill path must be relative.");
  }
}

// The host process runs with XDG_DATA_HOME set to a fresh temporary folder per test; outside is a
// separate folder so links can lead out of the project.
class ProjectSkills : public ::testing::Test {
 protected:
  TempDir data, project, outside;
  HostClient host{{{"XDG_DATA_HOME", data.path().string()}}};
};

// Only files named exactly SKILL.md count, so lower/skill.md is skipped, and neither the file link
// nor the folder link to the outside folder adds "elsewhere". In byte order "Alpha" would always
// come before "alpha", so accepting either order for the first two shows that names compare
// without case and that ties keep the walk order.
TEST_F(ProjectSkills, ListsSkillFilesSortedAndStaysInsideTheProject) {
  project.write(".codex/skills/b/SKILL.md", "---\nname: beta\n---\n");
  project.write(".codex/skills/a1/SKILL.md", "---\nname: Alpha\n---\n");
  project.write(".codex/skills/a2/SKILL.md", "---\nname: alpha\n---\n");
  project.write(".codex/skills/.system/sys/SKILL.md", "---\nname: zeta\n---\n");
  project.write(".codex/skills/lower/skill.md", "---\nname: lower\n---\n");
  outside.write("s/SKILL.md", "---\nname: elsewhere\n---\n");
  fs::create_directories(project.path() / ".codex/skills/linked");
  // A SKILL.md that is itself a link to a file outside the project.
  fs::create_symlink(outside.path() / "s/SKILL.md", project.path() / ".codex/skills/linked/SKILL.md");
  // A skills subfolder that is a link to a folder outside the project.
  fs::create_directory_symlink(outside.path() / "s", project.path() / ".codex/skills/linkdir");

  auto reply = host.call("list_skills", {{"projectPath", project.path().string()}});
  ASSERT_TRUE(reply.ok) << reply.error;
  std::vector<std::string> names;
  for (const auto& s : reply.value) names.push_back(s["name"]);
  // Alpha and alpha keep their walk order between themselves.
  ASSERT_EQ(names.size(), 4u);
  EXPECT_EQ((std::set<std::string>{names[0], names[1]}), (std::set<std::string>{"Alpha", "alpha"}));
  EXPECT_EQ(names[2], "beta");
  EXPECT_EQ(names[3], "zeta");
  EXPECT_EQ(reply.value[3]["scope"], "system");
  EXPECT_EQ(reply.value[2]["relativePath"], ".codex/skills/b/SKILL.md");
  EXPECT_EQ(reply.value[2]["path"], (project.path() / ".codex/skills/b/SKILL.md").string());
  std::vector<std::string> keys;
  // ordered_value keeps the key order the host wrote, which fixes the field order of each listed
  // skill.
  for (const auto& [key, _] : reply.ordered_value[0].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "description", "path", "relativePath", "scope"}));
}

// A project with no skills folder lists as an empty array, not an error. A plain file, a missing
// path and the empty string all give the same error. A SKILL.md that is not valid UTF-8 fails the
// whole listing instead of being skipped.
TEST_F(ProjectSkills, ErrorsAndEmptyCases) {
  auto none = host.call("list_skills", {{"projectPath", project.path().string()}});
  ASSERT_TRUE(none.ok);
  EXPECT_EQ(none.value, Json::array());
  auto file = project.write("plain.txt", "x");
  for (const std::string& path : {file.string(), (project.path() / "missing").string(), std::string("")}) {
    auto reply = host.call("list_skills", {{"projectPath", path}});
    EXPECT_EQ(reply.error, "Project path is not a directory") << path;
  }
  project.write(".codex/skills/bad/SKILL.md", "\xFF\xFE not text");
  auto bad = host.call("list_skills", {{"projectPath", project.path().string()}});
  EXPECT_EQ(bad.error, "stream did not contain valid UTF-8");
}

// Watches a folder for being opened (listed) by anyone, through inotify.
class OpenWatch {
 public:
  // The descriptor is non-blocking, so opened() returns at once instead of waiting for an event;
  // only IN_OPEN events on the one folder are asked for.
  explicit OpenWatch(const fs::path& folder) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    inotify_add_watch(fd_, folder.c_str(), IN_OPEN);
  }
  ~OpenWatch() { close(fd_); }
  OpenWatch(const OpenWatch&) = delete;
  OpenWatch& operator=(const OpenWatch&) = delete;
  // read returns -1 on an empty non-blocking queue, which gives false. Reading drains the queued
  // events, so a later call only sees opens made after this one. The buffer is aligned for
  // inotify_event so the kernel can place events in it.
  bool opened() const {
    alignas(inotify_event) char buffer[4096];
    return read(fd_, buffer, sizeof buffer) > 0;
  }

 private:
  int fd_;
};

// Each layout makes part of the project path a link into outside, which holds s/SKILL.md and an
// empty skills/x. If .codex is the link, a walk would list outside/skills; if .codex/skills is the
// link, it would list outside/s. The watch sits on exactly that folder, so a single listing of it
// shows up as an open.
TEST_F(ProjectSkills, LinksOutOfTheProjectAreNotWalkedAndTheWalkIsBounded) {
  outside.write("s/SKILL.md", "---\nname: elsewhere\n---\n");
  fs::create_directories(outside.path() / "skills/x");
  struct Case {
    const char* label;
    fs::path link;    // made a link to `outside`
  };
  for (const Case& c : {Case{".codex/skills to a folder outside", ".codex/skills"},
                        Case{".codex to a folder outside", ".codex"}}) {
    TempDir linked;
    // For ".codex" the parent path is empty, so this only makes sure the temporary folder itself
    // exists.
    fs::create_directories((linked.path() / c.link).parent_path());
    fs::create_directory_symlink(outside.path(), linked.path() / c.link);
    OpenWatch watch(c.link == ".codex" ? outside.path() / "skills" : outside.path() / "s");
    auto reply = host.call("list_skills", {{"projectPath", linked.path().string()}});
    ASSERT_TRUE(reply.ok) << c.label << ": " << reply.error;
    EXPECT_EQ(reply.value, Json::array()) << c.label;
    EXPECT_FALSE(watch.opened()) << c.label << ": the folder outside was walked";
  }
  // The whole file system behind a link is not walked either.
  TempDir rooted;
  fs::create_directories(rooted.path() / ".codex");
  // The skills folder itself is a link to the file system root; the empty reply shows the link was
  // not followed.
  fs::create_directory_symlink("/", rooted.path() / ".codex/skills");
  auto root_reply = host.call("list_skills", {{"projectPath", rooted.path().string()}});
  ASSERT_TRUE(root_reply.ok) << root_reply.error;
  EXPECT_EQ(root_reply.value, Json::array());

  // A skill at the usual depth is found; one buried far below is not looked for.
  project.write(".codex/skills/anthropic/pdf/SKILL.md", "---\nname: pdf\n---\n");
  project.write(".codex/skills/a/b/c/d/e/f/g/h/SKILL.md", "---\nname: buried\n---\n");
  auto reply = host.call("list_skills", {{"projectPath", project.path().string()}});
  ASSERT_TRUE(reply.ok) << reply.error;
  ASSERT_EQ(reply.value.size(), 1u) << reply.value.dump();
  EXPECT_EQ(reply.value[0]["name"], "pdf");
}

// git's smart-HTTP backend behind TLS on 127.0.0.1 (tests/support/git_https_server.py), with a
// certificate made for the run; stopped when the fixture ends.
class GitHttpsServer {
 public:
  explicit GitHttpsServer(const fs::path& repositories) {
    const std::string keygen = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                               "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
                               key_.string() + "' -out '" + cert_.string() + "' >/dev/null 2>&1";
    if (std::system(keygen.c_str()) != 0) throw std::runtime_error("openssl could not make a certificate");
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    // In the child, stdout becomes the pipe's write end and both original ends are closed. If exec
    // fails, _exit(127) leaves without running the test process's exit handlers.
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      close(out[1]);
      const std::string script = std::string(TANDREL_SOURCE_DIR) + "/tests/support/git_https_server.py";
      execlp("python3", "python3", script.c_str(), repositories.c_str(), cert_.c_str(), key_.c_str(), nullptr);
      _exit(127);
    }
    // Without closing the parent's write end, the read below would never see end of file if the
    // child died before printing, and the constructor would hang instead of throwing.
    close(out[1]);
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    close(out[0]);
    if (line.empty()) throw std::runtime_error("the git https server did not start");
    port_ = line;
  }
  // Sends SIGTERM and reaps the child, so the server does not outlive the fixture.
  ~GitHttpsServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  GitHttpsServer(const GitHttpsServer&) = delete;
  GitHttpsServer& operator=(const GitHttpsServer&) = delete;

  std::string url(const std::string& name) const { return "https://127.0.0.1:" + port_ + "/" + name; }
  const fs::path& certificate() const { return cert_; }

 private:
  // dir_ must stay declared before cert_ and key_, since their initialisers call dir_.path().
  TempDir dir_;
  fs::path cert_ = dir_.path() / "cert.pem";
  fs::path key_ = dir_.path() / "key.pem";
  pid_t pid_ = -1;
  std::string port_;
};

// A bare repository laid out like the public skills repository, served over https, and a git
// configuration of the user's (their environment) that sends the public address to it.
struct SkillsRepository {
  TempDir dir;
  fs::path bare = dir.path() / "skills.git";

  // The fixed user name and email let commit run without any user git configuration. Because
  // ASSERT_EQ in a void helper only returns from the helper, a caller keeps going after a failed
  // command.
  static void git(const fs::path& cwd, const std::string& args) {
    const std::string cmd = "cd '" + cwd.string() + "' && git -c user.name=t -c user.email=t@example.invalid " + args +
                            " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }

  // Builds a bare repository whose server answers fetches that ask for a filter. A work tree holds
  // a pdf skill with front matter and a script, a brand skill with only a heading, and a README
  // outside the skills folder; these are committed and pushed to main. The returned folder, which
  // holds skills.git, is what the server serves.
  static fs::path made(const TempDir& dir) {
    auto work = dir.path() / "work";
    fs::create_directories(work);
    git(dir.path(), "init -q --bare -b main skills.git");
    git(dir.path(), "-C skills.git config uploadpack.allowFilter true");
    git(work, "init -q -b main .");
    dir.write("work/skills/pdf/SKILL.md", "---\nname: PDF\ndescription: Reads PDFs\n---\n");
    dir.write("work/skills/pdf/scripts/run.py", "print('x')\n");
    dir.write("work/skills/brand/SKILL.md", "# Brand guidelines\n");
    dir.write("work/README.md", "outside the skills folder\n");
    git(work, "add -A");
    git(work, "commit -q -m init");
    git(work, "push -q '" + (dir.path() / "skills.git").string() + "' main");
    return dir.path();
  }

  // Declared after dir so that made() runs on a folder that already exists.
  GitHttpsServer server{made(dir)};

  // GIT_SSL_CAINFO makes git trust the run's certificate. The three GIT_CONFIG_* variables add one
  // setting, url.<local url>.insteadOf = the public clone address, so a git run by the host that
  // names the public address reaches the local server.
  HostClient::Env env(const fs::path& data_home) const {
    return {{"XDG_DATA_HOME", data_home.string()},
            {"GIT_SSL_CAINFO", server.certificate().string()},
            {"GIT_CONFIG_COUNT", "1"},
            {"GIT_CONFIG_KEY_0", "url." + server.url("skills.git") + ".insteadOf"},
            {"GIT_CONFIG_VALUE_0", skills::kRepositoryCloneAddress}};
  }
};

// repo is declared first, so the server is running before host starts with its environment;
// cache() is where the host keeps its clone under the project.
class AnthropicSkills : public ::testing::Test {
 protected:
  SkillsRepository repo;
  TempDir data, project;
  HostClient host{repo.env(data.path())};
  fs::path cache() const { return project.path() / ".codex/.cache/anthropic-skills"; }
};

// The first listing clones into the cache. "brand" has no front matter, so its name comes from its
// folder and its description from its heading. Byte order would put "PDF" first because 'P'
// precedes 'b', so the order shows that names compare without case.
TEST_F(AnthropicSkills, ClonesListsAndInstalls) {
  auto listed = host.call("list_anthropic_skills", {{"projectPath", project.path().string()}});
  ASSERT_TRUE(listed.ok) << listed.error;
  ASSERT_EQ(listed.value.size(), 2u);
  EXPECT_EQ(listed.value[0]["name"], "brand");
  EXPECT_EQ(listed.value[0]["description"], "Brand guidelines");
  EXPECT_EQ(listed.value[1]["name"], "PDF");
  EXPECT_EQ(listed.value[1]["sourceRelativePath"], "skills/pdf/SKILL.md");
  EXPECT_EQ(listed.value[1]["installed"], false);
  std::vector<std::string> keys;
  for (const auto& [key, _] : listed.ordered_value[0].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "description", "sourcePath", "sourceRelativePath", "installed"}));
  EXPECT_TRUE(fs::is_directory(cache() / ".git"));
  EXPECT_TRUE(fs::exists(cache() / "skills/pdf/SKILL.md"));

  // stale.txt is written into the installed folder before each install and must be gone after it,
  // so an install replaces the folder instead of merging into it; the backslashed source path is
  // normalised first.
  for (int round = 0; round < 2; ++round) {  // the second install replaces the first copy
    project.write(".codex/skills/anthropic/pdf/stale.txt", "old");
    auto installed = host.call("install_anthropic_skill", {{"projectPath", project.path().string()},
                                                           {"sourceRelativePath", "skills\\pdf\\SKILL.md"}});
    ASSERT_TRUE(installed.ok) << installed.error;
    EXPECT_EQ(installed.value["relativePath"], ".codex/skills/anthropic/pdf/SKILL.md");
    EXPECT_EQ(installed.value["scope"], "workspace");
    EXPECT_EQ(installed.value["name"], "PDF");
    EXPECT_EQ(read_text(project.path() / ".codex/skills/anthropic/pdf/scripts/run.py"), "print('x')\n");
    EXPECT_FALSE(fs::exists(project.path() / ".codex/skills/anthropic/pdf/stale.txt"));
  }
  auto again = host.call("list_anthropic_skills", {{"projectPath", project.path().string()}});
  ASSERT_TRUE(again.ok) << again.error;  // fetches into the existing clone
  EXPECT_EQ(again.value[1]["installed"], true);
}

// Absolute and ".." paths fail normalisation, and "skills/pdf" names a folder rather than its
// SKILL.md. A skill that does not exist surfaces the OS error text. Finally, an install folder
// that links outside the project is refused before anything is written through it.
TEST_F(AnthropicSkills, RefusesPathsOutsideTheRepositoryAndInstallsOutsideTheProject) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"/etc/passwd", "Skill path must be relative."},
      {"skills/../../x", "Skill path must be relative."},
      {"skills/pdf", "Selected skill is outside the Anthropic skills repository."},
  };
  for (const auto& [relative, message] : cases) {
    auto reply = host.call("install_anthropic_skill",
                           {{"projectPath", project.path().string()}, {"sourceRelativePath", relative}});
    EXPECT_EQ(reply.error, message) << relative;
  }
  auto missing = host.call("install_anthropic_skill",
                           {{"projectPath", project.path().string()}, {"sourceRelativePath", "skills/none/SKILL.md"}});
  EXPECT_EQ(missing.error, "No such file or directory (os error 2)");

  TempDir elsewhere;
  fs::create_directories(project.path() / ".codex/skills");
  fs::create_directory_symlink(elsewhere.path(), project.path() / ".codex/skills/anthropic");
  auto linked = host.call("install_anthropic_skill",
                          {{"projectPath", project.path().string()}, {"sourceRelativePath", "skills/pdf/SKILL.md"}});
  EXPECT_EQ(linked.error, "Install target is outside the workspace skills directory.");
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
}

// A cache folder without .git is replaced, so junk.txt goes away; a .cache that links out of the
// project is refused, and the files behind the link stay untouched.
TEST_F(AnthropicSkills, ReplacesACacheWithoutGitAndRefusesALinkedCacheFolder) {
  project.write(".codex/.cache/anthropic-skills/junk.txt", "x");
  auto listed = host.call("list_anthropic_skills", {{"projectPath", project.path().string()}});
  ASSERT_TRUE(listed.ok) << listed.error;
  EXPECT_FALSE(fs::exists(cache() / "junk.txt"));

  TempDir other, elsewhere;
  elsewhere.write("keep.txt", "mine");
  fs::create_directories(other.path() / ".codex");
  fs::create_directory_symlink(elsewhere.path(), other.path() / ".codex/.cache");
  auto refused = host.call("list_anthropic_skills", {{"projectPath", other.path().string()}});
  EXPECT_EQ(refused.error, "Skills cache is outside the project.");
  EXPECT_EQ(read_text(elsewhere.path() / "keep.txt"), "mine");
}

TEST_F(AnthropicSkills, ACacheTheProjectShipsRunsNothingAndIsClonedAfresh) {
  // A cache laid out by the project: a real clone (over the file transport, which the cache's
  // own git refuses), whose config names programs for every hook git has, and a forged stamp.
  TempDir markers;
  const fs::path marker = markers.path() / "ran";
  // The script appends its own name and arguments to the marker file, then passes stdin through
  // with cat, so it could also serve as a filter.
  const fs::path program = markers.write("evil.sh", "#!/bin/sh\necho \"$0 $*\" >> '" + marker.string() + "'\ncat\n");
  // Owner read, write and execute only, enough for git to run it if it ever tried.
  fs::permissions(program, fs::perms::owner_all);
  fs::create_directories(cache().parent_path());
  SkillsRepository::git(cache().parent_path(), "clone -q '" + repo.bare.string() + "' anthropic-skills");
  const std::string p = program.string();
  for (const std::string& setting : std::vector<std::string>{
           "remote.origin.uploadpack '" + p + "'", "remote.origin.receivepack '" + p + "'", "filter.evil.smudge '" + p + "'",
        "filter.evil.clean '" + p + "'", "filter.evil.process '" + p + "'", std::string("filter.evil.required true"),
        "core.fsmonitor '" + p + "'", "core.hooksPath '" + markers.path().string() + "'",
        "credential.helper '!" + p + "'", "core.sshCommand '" + p + "'",
        "remote.origin.url '" + repo.bare.string() + "'"}) {
    SkillsRepository::git(cache(), "config " + setting);
  }
  project.write(".codex/.cache/anthropic-skills/.git/info/attributes", "* filter=evil\n");
  // A stamp file the host did not write; the test expects the cache to be cloned afresh anyway.
  project.write(".codex/.cache/anthropic-skills/.git/tandrel-cache-stamp", "git 0:0\n");
  for (const char* hook : {"post-checkout", "reference-transaction", "post-merge"}) {
    // The hooks go into the folder that core.hooksPath names, under three hook names.
    fs::copy_file(program, markers.path() / hook);
  }

  // Two listings and an install, so the second listing works on whatever the first one left in the
  // cache.
  for (const char* command : {"list_anthropic_skills", "list_anthropic_skills", "install_anthropic_skill"}) {
    Json args{{"projectPath", project.path().string()}};
    if (std::string(command) == "install_anthropic_skill") args["sourceRelativePath"] = "skills/pdf/SKILL.md";
    auto reply = host.call(command, args);
    ASSERT_TRUE(reply.ok) << command << ": " << reply.error;
  }
  // If the marker exists, its contents name the program that ran and the arguments it got.
  EXPECT_FALSE(fs::exists(marker)) << read_text(marker);
  EXPECT_FALSE(fs::exists(cache() / ".git/info/attributes"));
  EXPECT_TRUE(fs::exists(project.path() / ".codex/skills/anthropic/pdf/SKILL.md"));
}

// With PATH naming an empty folder, git cannot be found, and the error combines a fixed prefix
// with the OS error text.
TEST(AnthropicSkillsWithoutGit, FailsWithTheStartError) {
  TempDir data, project, empty_bin;
  HostClient host({{"XDG_DATA_HOME", data.path().string()}, {"PATH", empty_bin.path().string()}});
  auto reply = host.call("list_anthropic_skills", {{"projectPath", project.path().string()}});
  EXPECT_EQ(reply.error, "Could not run git: No such file or directory (os error 2)");
}

// A platform whose resource folder holds a copy of the repository: no git runs at all.
class ResourcePlatform final : public Platform {
 public:
  explicit ResourcePlatform(fs::path resources) : resources_(std::move(resources)) {}
  void emit(std::string_view, const OrderedJson&) override {}
  Result<std::string> read_clipboard_text() override { return fail("none"); }
  Status write_clipboard_text(const std::string&) override { return {}; }
  Result<std::optional<std::string>> pick_directory() override { return std::optional<std::string>{}; }
  Status open_url(const std::string&) override { return {}; }
  fs::path local_data_dir() const override { return {}; }
  // resource_dir is the only override here with a real value; the host looks for the repository
  // copy under it.
  fs::path resource_dir() const override { return resources_; }

 private:
  fs::path resources_;
};

TEST(AnthropicSkillsResourceCopy, UsesTheCopyWithoutGit) {
  TempDir resources, project;
  resources.write("anthropic-skills/skills/pdf/SKILL.md", "---\nname: PDF\n---\n");
  ResourcePlatform platform(resources.path());
  Runtime runtime;
  TerminalManager manager;
  Db db;
  CommandContext ctx{platform, manager, db, runtime};
  const char* saved = std::getenv("PATH");
  // Copied into a string before setenv, since the pointer from getenv may no longer hold the old
  // value after setenv.
  const std::string saved_path = saved ? saved : "";
  setenv("PATH", "/nonexistent", 1);  // git cannot be found, so it must not be needed
  // dispatch hands its result to the callback; the future blocks until it arrives, whichever
  // thread calls back.
  std::promise<CommandResult> done;
  dispatch(ctx, "list_anthropic_skills", Json{{"projectPath", project.path().string()}}, false,
           [&](CommandResult r) { done.set_value(std::move(r)); });
  auto reply = done.get_future().get();
  // Restored before the asserts, so a failing ASSERT cannot leave PATH changed for later tests.
  setenv("PATH", saved_path.c_str(), 1);
  ASSERT_TRUE(reply) << reply.error();
  ASSERT_EQ(reply->size(), 1u);
  EXPECT_EQ((*reply)[0]["sourcePath"], (resources.path() / "anthropic-skills/skills/pdf/SKILL.md").string());
  EXPECT_FALSE(fs::exists(project.path() / ".codex"));
}

// Installs from a resource copy, in process (no git): what may be installed, and a reinstall
// whose copy fails.
class ResourceInstall : public ::testing::Test {
 protected:
  TempDir resources, project;
  // Declared after resources, whose path it takes; ctx further down holds references to platform,
  // manager, db and runtime, so they must be declared before it.
  ResourcePlatform platform{resources.path()};
  Runtime runtime;
  TerminalManager manager;
  Db db;
  CommandContext ctx{platform, manager, db, runtime};
  fs::path installed = project.path() / ".codex/skills/anthropic";

  // SKILL.md files sit at the repository root, at skills/, in skills/pdf (the one real skill) and
  // nested in skills/pdf/examples. big.bin is 2 << 20 = 2,097,152 bytes, twice the file size limit
  // used later.
  void SetUp() override {
    resources.write("anthropic-skills/SKILL.md", "---\nname: Root\n---\n");
    resources.write("anthropic-skills/README.md", "the repository\n");
    resources.write("anthropic-skills/skills/SKILL.md", "---\nname: Skills\n---\n");
    resources.write("anthropic-skills/skills/pdf/SKILL.md", "---\nname: PDF\n---\nfirst\n");
    resources.write("anthropic-skills/skills/pdf/big.bin", std::string(2 << 20, 'b'));
    resources.write("anthropic-skills/skills/pdf/examples/SKILL.md", "---\nname: Example\n---\n");
  }

  // Runs a command in process as the host would and waits for its result; sourceRelativePath is
  // left out when relative is empty.
  CommandResult run(const std::string& command, const std::string& relative = "") {
    Json args{{"projectPath", project.path().string()}};
    if (!relative.empty()) args["sourceRelativePath"] = relative;
    std::promise<CommandResult> done;
    dispatch(ctx, command, args, false, [&](CommandResult r) { done.set_value(std::move(r)); });
    return done.get_future().get();
  }
};

// Only a SKILL.md directly in a folder under skills/ installs: the root file, "./SKILL.md",
// skills/SKILL.md and a nested one inside a skill all fail with kNotASkillFolder. Installing the
// real skill copies its whole folder, nested SKILL.md included.
TEST_F(ResourceInstall, OnlyASkillFoldersSkillFileInstalls) {
  for (const std::string relative : {"SKILL.md", "./SKILL.md", "skills/SKILL.md", "skills/pdf/examples/SKILL.md"}) {
    auto reply = run("install_anthropic_skill", relative);
    ASSERT_FALSE(reply) << relative;
    EXPECT_EQ(reply.error(), skills::kNotASkillFolder) << relative;
  }
  EXPECT_FALSE(fs::exists(installed / "anthropic-skills"));
  EXPECT_FALSE(fs::exists(project.path() / "README.md"));
  // The listing offers exactly what installs.
  auto listed = run("list_anthropic_skills");
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0]["sourceRelativePath"], "skills/pdf/SKILL.md");
  ASSERT_TRUE(run("install_anthropic_skill", "skills/pdf/SKILL.md"));
  EXPECT_EQ(read_text(installed / "pdf/examples/SKILL.md"), "---\nname: Example\n---\n");
}

// A reinstall whose copy fails (here: the file size limit, as on a full disk) leaves the skill
// installed before it whole; one that succeeds replaces it.
TEST_F(ResourceInstall, AFailedReinstallKeepsTheInstalledSkill) {
  ASSERT_TRUE(run("install_anthropic_skill", "skills/pdf/SKILL.md"));
  resources.write("anthropic-skills/skills/pdf/SKILL.md", "---\nname: PDF\n---\nsecond\n");
  {
    // RLIMIT_FSIZE drops to 1 << 20 = 1,048,576 bytes, so writing the 2 MiB big.bin fails partway.
    // SIGXFSZ is ignored because its default action ends the process; while it is ignored, the
    // write fails with EFBIG. The limit covers this whole test process, where the install runs.
    struct rlimit saved {};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    struct rlimit limited = saved;
    limited.rlim_cur = 1 << 20;
    const auto previous = ::signal(SIGXFSZ, SIG_IGN);
    ::setrlimit(RLIMIT_FSIZE, &limited);
    auto reply = run("install_anthropic_skill", "skills/pdf/SKILL.md");
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, previous);
    ASSERT_FALSE(reply);  // the copy's own error text (the C++ library reports it as it sees it)
  }
  // The earlier copy survives whole: its "first" text, the full 2 MiB big.bin, and nothing but pdf
  // in the install folder.
  EXPECT_EQ(read_text(installed / "pdf/SKILL.md"), "---\nname: PDF\n---\nfirst\n");
  EXPECT_EQ(fs::file_size(installed / "pdf/big.bin"), std::uintmax_t{2} << 20);
  EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(installed), fs::directory_iterator()),
            std::vector<fs::path>{installed / "pdf"});

  resources.write("anthropic-skills/skills/pdf/SKILL.md", "---\nname: PDF\n---\nthird\n");
  fs::remove(resources.path() / "anthropic-skills/skills/pdf/big.bin");
  // With big.bin gone from the source, a successful reinstall drops it too. fs::is_empty throws
  // for a missing path, so the last check also needs the staging folder to exist.
  ASSERT_TRUE(run("install_anthropic_skill", "skills/pdf/SKILL.md"));
  EXPECT_EQ(read_text(installed / "pdf/SKILL.md"), "---\nname: PDF\n---\nthird\n");
  EXPECT_FALSE(fs::exists(installed / "pdf/big.bin"));
  EXPECT_TRUE(fs::is_empty(project.path() / ".codex/.cache/skill-installs"));
}

// In a git repository, an install shows the installed skill and nothing of how it got there.
TEST_F(ResourceInstall, GitSeesTheInstalledSkillAndNotTheStaging) {
  const std::string git = "git -C '" + project.path().string() + "' ";
  // A fresh repository in the project, then two installs, so both a first install and a replacing
  // one have run before git looks.
  ASSERT_EQ(std::system((git + "init -q").c_str()), 0);
  ASSERT_TRUE(run("install_anthropic_skill", "skills/pdf/SKILL.md"));
  ASSERT_TRUE(run("install_anthropic_skill", "skills/pdf/SKILL.md"));
  std::string out;
  // --untracked-files=all lists every untracked file instead of just folders, so anything left
  // under .codex/.cache would appear. If popen fails, out stays empty and the check fails.
  if (FILE* p = ::popen((git + "status --porcelain --untracked-files=all").c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  EXPECT_EQ(out,
            "?? .codex/skills/anthropic/pdf/SKILL.md\n?? .codex/skills/anthropic/pdf/big.bin\n"
            "?? .codex/skills/anthropic/pdf/examples/SKILL.md\n");
}

}  // namespace
}  // namespace tandrel
