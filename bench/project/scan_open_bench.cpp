// Scan and open of a large project against `find` and `fd` walking the same tree with the same
// rules (depth 4, the skipped folders pruned), all in one run. The tree has 100,000 files of the
// project's own plus 50,000 under node_modules; the open is measured first with the MCP modules
// linked in from the build's store, then with them in place.
//
//   bench_project [--runs N] [--keep DIR]
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "project/hidden_folder.h"
#include "project/open_project.h"
#include "git/git_run.h"
#include "lib/process.h"
#include "scanner/scan.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Creates or truncates the file and writes one 'x', so every generated file holds exactly one
// byte.
void touch(const fs::path& file) { std::ofstream(file).put('x'); }

// 10 x 10 x 10 folders on level 3 with 80 files each (80,000 on level 4, visited) and one
// folder below each with 20 files (20,000 on level 5, beyond the scan's depth); node_modules
// with 500 packages of 100 files in two levels.
void generate(const fs::path& root) {
  // Eight extensions, taken in turn by the running counter `made` over all 80,000 level-4 files.
  const char* exts[] = {"ts", "tsx", "js", "css", "md", "json", "rs", "py"};
  int made = 0;
  for (int a = 0; a < 10; ++a) {
    for (int b = 0; b < 10; ++b) {
      for (int c = 0; c < 10; ++c) {
        // Relative to root, pkgA is level 1, modB level 2 and partC level 3, so the files put here
        // are on level 4 and those under deep on level 5.
        const fs::path dir = root / ("pkg" + std::to_string(a)) / ("mod" + std::to_string(b)) / ("part" + std::to_string(c));
        fs::create_directories(dir / "deep");
        // Because 80 is a multiple of 8, each folder gets the same sequence: file0.ts, file1.tsx,
        // through file79.py, ten files of each extension.
        for (int i = 0; i < 80; ++i) touch(dir / ("file" + std::to_string(i) + "." + exts[(made++) % 8]));
        for (int i = 0; i < 20; ++i) touch(dir / "deep" / ("file" + std::to_string(i) + ".ts"));
      }
    }
  }
  for (int p = 0; p < 500; ++p) {
    // node_modules/depP/lib/fN.js is again level 4, within the depth limit, so only the pruning
    // keeps these 50,000 files out of the walks.
    const fs::path dir = root / "node_modules" / ("dep" + std::to_string(p)) / "lib";
    fs::create_directories(dir);
    for (int i = 0; i < 100; ++i) touch(dir / ("f" + std::to_string(i) + ".js"));
  }
  // Written last: main treats an existing package.json as the sign of a finished tree, so a
  // generation cut short is redone on the next start.
  std::ofstream(root / "package.json") << R"({"scripts": {"test": "vitest", "build": "vite build"}})";
}

// Times `runs` calls of `step`, sorts them and returns the middle one; with an even count it takes
// the upper of the two middle values (4 runs give index 2). Expects runs of at least 1.
double median_ms(int runs, const std::function<void()>& step) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    step();
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// Output is discarded. A tool that cannot start, or that ends without success, stops the whole
// benchmark with exit 1, so no figure is ever printed for a failed run.
void run_tool(const std::string& program, const std::vector<std::string>& args) {
  auto out = tandrel::process::run_process(program, args);
  if (!out || !out->success()) {
    // With a result the message is the tool's standard error; without one it is the reason the
    // start failed.
    std::fprintf(stderr, "%s failed: %s\n", program.c_str(), out ? out->err.c_str() : out.error().c_str());
    std::exit(1);
  }
}

// A repository of 50,000 committed files in 500 folders with 1,000 of them modified since.
void generate_repository(const fs::path& repo) {
  // 500 folders of 100 files each give the 50,000 committed files.
  fs::create_directories(repo);
  for (int d = 0; d < 500; ++d) {
    const fs::path dir = repo / ("dir" + std::to_string(d));
    fs::create_directories(dir);
    for (int i = 0; i < 100; ++i) std::ofstream(dir / ("f" + std::to_string(i) + ".txt")) << "line one\nline two\n";
  }
  // Passed as -c options ahead of every subcommand, so the commit works without any user identity
  // configured.
  const std::vector<std::string> ident = {"-c", "user.name=bench", "-c", "user.email=bench@example.invalid"};
  tandrel::process::RunOptions in_repo;
  in_repo.cwd = repo;
  // init, add and commit run in this order inside the repository; the first one to fail ends the
  // program.
  for (const auto& args : std::vector<std::vector<std::string>>{{"init", "-q"}, {"add", "-A"}, {"commit", "-q", "-m", "base"}}) {
    std::vector<std::string> argv = ident;
    argv.insert(argv.end(), args.begin(), args.end());
    auto ran = tandrel::process::run_process("git", argv, in_repo);
    if (!ran || !ran->success()) {
      std::fprintf(stderr, "git %s failed\n", args[0].c_str());
      std::exit(1);
    }
  }
  // Every fifth folder (100 folders), ten files each: 1,000 files whose second line changes, so
  // each shows up in status and as a one-line change in diff.
  for (int d = 0; d < 500; d += 5) {
    for (int i = 0; i < 10; ++i) {
      std::ofstream(repo / ("dir" + std::to_string(d)) / ("f" + std::to_string(i) + ".txt")) << "line one\nchanged\n";
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  std::string keep;
  // Options are read in name-value pairs; a last argument without a value and unknown names are
  // ignored, and a --runs value that is not a number gives 0.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--runs") runs = std::atoi(argv[i + 1]);
    if (std::string(argv[i]) == "--keep") keep = argv[i + 1];
  }
  // mkdtemp fills in the X's of this buffer in place; a fresh folder is used unless --keep names
  // one to reuse across invocations.
  char pattern[] = "/tmp/tandrel-bench-XXXXXX";
  const fs::path base = keep.empty() ? fs::path(mkdtemp(pattern)) : fs::path(keep);
  const fs::path root = base / "big";
  // With a kept folder the tree is generated only once and reused by later invocations.
  if (!fs::exists(root / "package.json")) {
    std::printf("generating the tree in %s ...\n", root.c_str());
    generate(root);
  }

  // The app's own store of the MCP package's modules, staged by the build.
  const fs::path store = tandrel::filesystem::mcp_modules_store(TANDREL_BINARY_DIR);
  // Any failure ends the program. A leftover install-error file also counts as failure, so an open
  // whose modules did not install is never timed as a success.
  const auto open_once = [&] {
    auto opened = tandrel::filesystem::open_workspace(root.string(), store);
    if (!opened) {
      std::fprintf(stderr, "open failed: %s\n", opened.error().c_str());
      std::exit(1);
    }
    if (fs::exists(root / ".tandrel/mcp-server/.install-error.txt")) {
      std::fprintf(stderr, "the modules were not put in place; see .tandrel/mcp-server/.install-error.txt\n");
      std::exit(1);
    }
  };

  // Prunes any entry with one of these names and prints everything else; together with -mindepth 1
  // the root itself is not printed.
  const std::vector<std::string> pruned = {"(", "-name", ".git", "-o", "-name", "dist", "-o", "-name", "build", "-o",
                                           "-name", ".next", "-o", "-name", ".nuxt", "-o", "-name", "target", "-o",
                                           "-name", "vendor", "-o", "-name", "coverage", "-o", "-name", "node_modules",
                                           ")", "-prune", "-o", "-print"};
  std::vector<std::string> find_args = {root.string(), "-mindepth", "1", "-maxdepth", "4"};
  find_args.insert(find_args.end(), pruned.begin(), pruned.end());
  // --hidden and --no-ignore stop fd from skipping dot files and ignore-file rules, so it visits
  // what find visits; the pattern "." matches every name.
  std::vector<std::string> fd_args = {"--hidden", "--no-ignore", "--max-depth", "4"};
  for (const char* name : {".git", "dist", "build", ".next", ".nuxt", "target", "vendor", "coverage", "node_modules"}) {
    fd_args.push_back("--exclude");
    fd_args.push_back(name);
  }
  fd_args.insert(fd_args.end(), {".", root.string()});

  // The count is stored so the scan's result is used; it is never printed.
  std::size_t files = 0;
  const double scan = median_ms(runs, [&] { files = tandrel::scanner::scan_root(root).important_files.size(); });
  // A first open links the modules in; later ones find them in place.
  const double first_open = median_ms(runs, [&] {
    // Removing .tandrel first makes every timed open a first open; the removal is inside the timed
    // step, so its cost is part of this figure.
    fs::remove_all(root / ".tandrel");
    open_once();
  });
  // Runs after the first-open series, which leaves the modules in place, so this series measures
  // the open that finds them.
  const double open = median_ms(runs, open_once);
  const double find = median_ms(runs, [&] { run_tool("find", find_args); });
  // fdfind is the name under which fd is installed here.
  const double fd = median_ms(runs, [&] { run_tool("fdfind", fd_args); });

  // git_status against the two plain git runs that give the same information, alternated.
  const fs::path repo = base / "repo";
  // Like the tree, the repository is generated only when a kept folder does not already have one.
  if (!fs::exists(repo / ".git")) {
    std::printf("generating the repository in %s ...\n", repo.c_str());
    generate_repository(repo);
  }
  tandrel::process::RunOptions in_repo;
  in_repo.cwd = repo;
  std::vector<double> status_times, plain_times;
  // Each iteration times one read_git_status and then one pair of plain git runs, so a slow phase
  // of the machine falls on both series alike; median_ms with 1 just times a single call.
  for (int i = 0; i < runs; ++i) {
    status_times.push_back(median_ms(1, [&] { (void)tandrel::git::read_git_status(repo); }));
    plain_times.push_back(median_ms(1, [&] {
      (void)tandrel::process::run_process("git", {"status", "--short"}, in_repo);
      (void)tandrel::process::run_process("git", {"diff"}, in_repo);
    }));
  }
  std::sort(status_times.begin(), status_times.end());
  std::sort(plain_times.begin(), plain_times.end());
  // Upper middle of the sorted times, as in median_ms.
  const double git_status = status_times[status_times.size() / 2];
  const double git_plain = plain_times[plain_times.size() / 2];

  std::printf("tree: 100000 project files (80000 within depth 4) + 50000 under node_modules; %d runs, median\n", runs);
  std::printf("%-40s %10.1f ms\n", "scan_project (in process)", scan);
  std::printf("%-40s %10.1f ms\n", "open_workspace (first, modules linked)", first_open);
  std::printf("%-40s %10.1f ms\n", "open_workspace (modules in place)", open);
  std::printf("%-40s %10.1f ms\n", "find, same depth and pruning", find);
  std::printf("%-40s %10.1f ms\n", "fdfind, same depth and exclusions", fd);
  std::printf("repository: 50000 committed files, 1000 modified; %d alternated runs, median\n", runs);
  std::printf("%-40s %10.1f ms\n", "git_status (filter lookup, four runs)", git_status);
  std::printf("%-40s %10.1f ms\n", "git status --short, then git diff", git_plain);
  // Above 1 means git_status takes longer than the two plain git runs together.
  std::printf("%-40s %10.2f\n", "ratio", git_status / git_plain);
  (void)files;
  // A kept folder stays, with its tree and repository, for the next invocation.
  if (keep.empty()) fs::remove_all(base);
  return 0;
}
