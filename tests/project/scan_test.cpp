// The project scan over fixture trees built here: package managers, scripts and the commands
// derived from them, frameworks, languages, important files and folders, the depth limit, the
// skipped folders and links that are never followed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "models/project.h"
#include "scanner/scan.h"
#include "support/temp_dir.h"

namespace tandrel {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::Contains;
using test::TempDir;

// Records a failed scan with its error text but returns an empty summary, so the caller's own
// checks still run and report their mismatches.
models::ProjectSummary scan_ok(const fs::path& path) {
  auto summary = scanner::scan_project(path.string());
  EXPECT_TRUE(summary.has_value()) << summary.error();
  return summary.value_or(models::ProjectSummary{});
}

struct PmCase {
  std::vector<std::string> files;
  std::string expected;
};

// Each case puts a marker beside lower-ranked ones, which gives the ranking pnpm, yarn, bun, npm
// from package.json, cargo, poetry from pyproject.toml, pip, composer, go, then "unknown".
TEST(ScanPackageManager, FirstMarkerInTheTableDecides) {
  const std::vector<PmCase> cases{
      {{"pnpm-lock.yaml", "yarn.lock", "package.json"}, "pnpm"},
      {{"yarn.lock", "package.json"}, "yarn"},
      {{"bun.lockb", "package.json"}, "bun"},
      {{"bun.lock"}, "bun"},
      {{"package.json", "Cargo.toml"}, "npm"},
      {{"Cargo.toml", "pyproject.toml"}, "cargo"},
      {{"pyproject.toml", "requirements.txt"}, "poetry"},
      {{"requirements.txt"}, "pip"},
      {{"composer.json", "go.mod"}, "composer"},
      {{"go.mod"}, "go"},
      {{"README.md"}, "unknown"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // Every marker gets "{}" so package.json parses; detection depends only on which names exist.
    for (const auto& f : c.files) dir.write(f, "{}");
    EXPECT_EQ(scanner::detect_pm(dir.path()), c.expected) << c.files.front();
    EXPECT_EQ(scan_ok(dir.path()).package_manager, c.expected);
  }
  // A folder that does not exist gives "unknown" rather than an error.
  EXPECT_EQ(scanner::detect_pm("/nonexistent/tandrel/folder"), "unknown");
}

// The dangling pnpm-lock.yaml would outrank yarn, yet "yarn" wins: a linked marker counts only
// when its target exists.
TEST(ScanPackageManager, MarkerLinkCountsByItsTarget) {
  TempDir dir;
  dir.write("real/yarn.lock", "");
  fs::create_directories(dir.path() / "p");
  fs::create_symlink(dir.path() / "real/yarn.lock", dir.path() / "p/yarn.lock");
  fs::create_symlink(dir.path() / "missing", dir.path() / "p/pnpm-lock.yaml");
  EXPECT_EQ(scanner::detect_pm(dir.path() / "p"), "yarn");
}

struct FrameworkCase {
  std::vector<std::pair<std::string, std::string>> files;
  std::string expected;
};

TEST(ScanFramework, FirstRuleThatHoldsDecides) {
  const std::string react_scripts = R"({"scripts": {"start": "react-scripts start"}})";
  const std::vector<FrameworkCase> cases{
      {{{"src-tauri/x", ""}, {"next.config.js", ""}}, "Tauri"},
      {{{"next.config.js", ""}, {"vite.config.ts", ""}}, "Next.js"},
      {{{"next.config.mjs", ""}}, "Next.js"},
      {{{"vite.config.ts", ""}, {"Cargo.toml", ""}}, "Vite"},
      {{{"vite.config.js", ""}}, "Vite"},
      {{{"Cargo.toml", ""}, {"manage.py", ""}}, "Rust"},
      {{{"manage.py", ""}, {"artisan", ""}}, "Django"},
      {{{"artisan", ""}, {"package.json", react_scripts}}, "Laravel"},
      {{{"package.json", react_scripts}}, "React"},
      {{{"package.json", R"({"scripts": {"start": "React start"}})"}}, "unknown"},
      {{{"next.config.ts", ""}}, "unknown"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // "src-tauri/x" writes a file so that the src-tauri folder exists.
    for (const auto& [name, content] : c.files) dir.write(name, content);
    EXPECT_EQ(scan_ok(dir.path()).framework, c.expected) << c.files.front().first;
    EXPECT_EQ(scanner::detect_framework(dir.path()), c.expected);
  }
}

struct ScriptsCase {
  std::string name;
  std::vector<std::pair<std::string, std::string>> files;
  std::map<std::string, std::string> scripts;
  std::vector<std::string> tests;
  std::vector<std::string> builds;
};

// The scripts map keeps only string entries, so "port": 3000 is dropped. Test commands run test,
// lint, then typecheck through the package manager, then cargo, go and pytest; build commands add
// cargo build. In the second case package.json outranks Cargo.toml, so the package manager is npm.
// A broken or odd package.json still scans, with no scripts.
TEST(ScanScripts, StringScriptsAndTheDerivedCommands) {
  const std::vector<ScriptsCase> cases{
      {"pnpm with a number entry",
       {{"package.json", R"({"scripts": {"test": "vitest", "build": "vite build", "port": 3000}})"},
        {"pnpm-lock.yaml", ""}},
       {{"build", "vite build"}, {"test", "vitest"}},
       {"pnpm run test"},
       {"pnpm run build"}},
      {"cargo beside package.json",
       {{"package.json", R"({"scripts": {"lint": "eslint .", "typecheck": "tsc", "test": "jest", "build": "tsc -b"}})"},
        {"Cargo.toml", ""}},
       {{"build", "tsc -b"}, {"lint", "eslint ."}, {"test", "jest"}, {"typecheck", "tsc"}},
       {"npm run test", "npm run lint", "npm run typecheck", "cargo test"},
       {"npm run build", "cargo build"}},
      {"go and python", {{"go.mod", ""}, {"pyproject.toml", ""}, {"requirements.txt", ""}}, {}, {"go test ./...", "python -m pytest"}, {}},
      {"requirements only", {{"requirements.txt", ""}}, {}, {"python -m pytest"}, {}},
      {"invalid JSON", {{"package.json", "{\"scripts\": {"}}, {}, {}, {}},
      {"scripts not an object", {{"package.json", R"({"scripts": ["test"]})"}}, {}, {}, {}},
      {"no scripts member", {{"package.json", R"({"name": "x"})"}}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    for (const auto& [name, content] : c.files) dir.write(name, content);
    const auto summary = scan_ok(dir.path());
    EXPECT_EQ(summary.scripts, c.scripts) << c.name;
    EXPECT_EQ(summary.test_commands, c.tests) << c.name;
    EXPECT_EQ(summary.build_commands, c.builds) << c.name;
  }
}

// node_modules, dist, .git and target are skipped, so JavaScript, Go and Ruby never appear. Python
// comes only from the non-UTF-8 name, since dist/out.py is skipped and e.py is too deep. Only
// folders two levels down appear, so neither src/components/ui nor a/b/c is listed.
TEST(ScanWalk, ImportantFilesFoldersAndLanguages) {
  TempDir dir;
  dir.write("README.md", "");
  dir.write("src/components/ui/button.tsx", "");
  dir.write("src/main.rs", "");
  dir.write("src/main.TS", "");
  dir.write("src/.ts", "");
  dir.write("src/\xff.py", "");                 // not UTF-8, but its extension is
  dir.write("src/vite.config.\xff", "");        // not UTF-8: not an important file
  dir.write("styles/app.css", "");
  dir.write("packages/web/vite.config.prod.ts", "");
  dir.write("packages/web/next.config.mjs", "");
  dir.write("packages/web/.env.example", "");
  dir.write("node_modules/pkg/package.json", "");
  dir.write("node_modules/pkg/index.js", "");
  dir.write("dist/out.py", "");
  dir.write("a/.git/config.go", "");
  dir.write("a/target/x.rb", "");
  dir.write("a/b/c/d.php", "");      // level 4: visited
  dir.write("a/b/c/d/e.py", "");     // level 5: never reached
  dir.write("a/b/c/d/README.md", "");
  const auto summary = scan_ok(dir.path());

  // Languages come out sorted and without repeats, so ElementsAre can check an exact order.
  EXPECT_THAT(summary.languages, ElementsAre("CSS", "PHP", "Python", "Rust", "TypeScript"));
  std::vector<std::string> files = summary.important_files;
  // Files and folders are sorted here because the walk order is not fixed.
  std::sort(files.begin(), files.end());
  EXPECT_THAT(files, ElementsAre("README.md", "packages/web/.env.example", "packages/web/next.config.mjs",
                                 "packages/web/vite.config.prod.ts"));
  std::vector<std::string> dirs = summary.important_directories;
  std::sort(dirs.begin(), dirs.end());
  EXPECT_THAT(dirs, ElementsAre("a", "a/b", "packages", "packages/web", "src", "src/components", "styles"));
}

TEST(ScanWalk, FolderComesBeforeItsContents) {
  TempDir dir;
  dir.write("one/two/README.md", "");
  dir.write("one/package.json", "");
  const auto summary = scan_ok(dir.path());
  // Without sorting, the walk order puts each folder before the folders inside it.
  EXPECT_THAT(summary.important_directories, ElementsAre("one", "one/two"));
  EXPECT_THAT(summary.important_files, Contains("one/two/README.md"));
}

TEST(ScanWalk, LinksAreEntriesNeverEntered) {
  TempDir outside;
  outside.write("lib/deep.py", "");
  outside.write("lib/README.md", "");
  TempDir dir;
  dir.write("src/x.txt", "");
  fs::create_symlink(outside.path() / "lib", dir.path() / "linked");
  fs::create_symlink(outside.path() / "lib/README.md", dir.path() / "README.md");
  fs::create_symlink(outside.path() / "nothing.go", dir.path() / "dangling.go");
  // The linked folder is neither listed nor entered, so deep.py and its README stay unseen. The
  // link names README.md and dangling.go still count as entries, even though the Go link dangles.
  const auto summary = scan_ok(dir.path());
  EXPECT_THAT(summary.important_directories, ElementsAre("src"));
  EXPECT_THAT(summary.important_files, ElementsAre("README.md"));
  EXPECT_THAT(summary.languages, ElementsAre("Go"));
}

// The skipped name applies to the root itself, so the walk yields nothing, while package.json and
// Cargo.toml in the root still give the scripts, the framework and the package manager.
TEST(ScanWalk, RootWithASkippedNameYieldsNoEntriesButKeepsRootFacts) {
  TempDir dir;
  const auto root = dir.path() / "build";
  dir.write("build/package.json", R"({"scripts": {"test": "vitest"}})");
  dir.write("build/src/main.ts", "");
  dir.write("build/Cargo.toml", "");
  const auto summary = scan_ok(root);
  EXPECT_THAT(summary.languages, IsEmpty());
  EXPECT_THAT(summary.important_files, IsEmpty());
  EXPECT_THAT(summary.important_directories, IsEmpty());
  EXPECT_EQ(summary.scripts.at("test"), "vitest");
  EXPECT_EQ(summary.framework, "Rust");
  EXPECT_EQ(summary.package_manager, "npm");
  EXPECT_EQ(summary.name, "build");
}

TEST(ProjectScan, PathCleaningNamesAndFailures) {
  TempDir dir;
  dir.write("my app/.git/HEAD", "");
  dir.write("notes.txt", "");
  const std::string root = (dir.path() / "my app").string();
  // Blanks, quotes and the marker bytes around the path are stripped before use, and the cleaned
  // path is what the summary reports.
  const auto summary = scan_ok(" \t\"'\xEF\xBB\xBF" + root + "\xEF\xBB\xBF'\" \n");
  EXPECT_EQ(summary.path, root);
  EXPECT_EQ(summary.name, "my app");
  // A .git folder in the root makes the project a git repository.
  EXPECT_TRUE(summary.is_git_repo);

  const std::string file = (dir.path() / "notes.txt").string();
  // A file is refused with the same message as a missing folder, naming the cleaned path.
  EXPECT_EQ(scanner::scan_project(" '" + file + "' ").error(), "Directory does not exist: " + file);
  EXPECT_EQ(scanner::scan_project("/nonexistent/x").error(), "Directory does not exist: /nonexistent/x");
  // The root folder and a name that is not UTF-8 both fall back to "project".
  EXPECT_EQ(scanner::project_name("/"), "project");
  EXPECT_EQ(scanner::project_name(fs::path("/tmp/\xff\xfe")), "project");
}

TEST(ProjectScan, SummaryKeepsItsKeyOrder) {
  TempDir dir;
  dir.write("package.json", R"({"scripts": {"z": "1", "a": "2"}})");
  const auto json = models::to_json(scan_ok(dir.path()));
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  // JSON keys keep the summary's field order, not alphabetical order.
  EXPECT_THAT(keys, ElementsAre("path", "name", "isGitRepo", "framework", "packageManager", "languages", "scripts",
                                "testCommands", "buildCommands", "importantFiles", "importantDirectories"));
  // Scripts, by contrast, come out sorted by name, so "a" precedes "z" in the compact dump.
  EXPECT_EQ(json["scripts"].dump(), R"({"a":"2","z":"1"})");
}

}  // namespace
}  // namespace tandrel
