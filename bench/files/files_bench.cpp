// How long the commands that answer inside the dispatch take on large projects: list_files on a
// tree of 100,000 files against fd and find over the same tree, and git_status on a repository of
// 50,000 files with 1,000 changed ones against `git status --short` plus `git diff` alone.
//
// The fixtures are generated into a temporary folder at start and removed at the end; every
// measurement runs on warm caches. Run: ninja -C <build> bench_files && <build>/bench/bench_files
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "files/files.h"
#include "git/git_run.h"
#include "lib/json.h"
#include "lib/process.h"

namespace {

namespace fs = std::filesystem;
using tandrel::OrderedJson;

fs::path g_root;       // the temporary folder
fs::path g_tree;       // 100,000 files
fs::path g_repo;       // 50,000 files, 1,000 of them changed

const std::vector<std::string> kSkipped = {".git", "dist", "build", ".next", ".nuxt",
                                           "target", "vendor", "coverage", "node_modules"};

void write(const fs::path& file, const std::string& content) {
  std::ofstream(file, std::ios::binary) << content;
}

// 100,000 files: 90,000 in 10 x 10 x 10 project folders (90 each, three levels down) and 10,000 in
// a node_modules folder that every walk must skip.
void make_tree() {
  g_tree = g_root / "tree";
  int count = 0;
  for (int a = 0; a < 10; ++a) {
    for (int b = 0; b < 10; ++b) {
      for (int c = 0; c < 10; ++c) {
        fs::path folder = g_tree / "src" / ("m" + std::to_string(a)) / ("p" + std::to_string(b)) / ("c" + std::to_string(c));
        fs::create_directories(folder);
        for (int f = 0; f < 90; ++f, ++count) write(folder / ("file" + std::to_string(f) + ".ts"), "x");
      }
    }
  }
  for (int d = 0; d < 100; ++d) {
    fs::path folder = g_tree / "node_modules" / ("pkg" + std::to_string(d));
    fs::create_directories(folder);
    for (int f = 0; f < 100; ++f, ++count) write(folder / ("index" + std::to_string(f) + ".js"), "x");
  }
  std::fprintf(stderr, "tree: %d files\n", count);
}

void run_or_die(const fs::path& cwd, std::vector<std::string> args) {
  tandrel::process::RunOptions options;
  options.cwd = cwd;
  auto r = tandrel::process::run_process("git", args, options);
  if (!r || !r->success()) {
    std::fprintf(stderr, "git failed: %s\n", r ? r->err.c_str() : r.error().c_str());
    std::exit(1);
  }
}

// 50,000 committed files in 500 folders; then 1,000 of them modified in the work tree.
void make_repo() {
  g_repo = g_root / "repo";
  for (int d = 0; d < 500; ++d) {
    fs::path folder = g_repo / ("dir" + std::to_string(d));
    fs::create_directories(folder);
    for (int f = 0; f < 100; ++f) write(folder / ("f" + std::to_string(f) + ".txt"), "line one\nline two\n");
  }
  const std::vector<std::string> ident = {"-c", "user.name=Bench", "-c", "user.email=bench@example.com",
                                          "-c", "commit.gpgSign=false"};
  run_or_die(g_repo, {"init", "-q"});
  run_or_die(g_repo, {"add", "."});
  std::vector<std::string> commit = ident;
  commit.insert(commit.end(), {"commit", "-q", "-m", "fixture"});
  run_or_die(g_repo, commit);
  for (int i = 0; i < 1000; ++i) {
    write(g_repo / ("dir" + std::to_string(i % 500)) / ("f" + std::to_string(i / 500) + ".txt"),
          "line one\nline changed\n");
  }
  // One status to refresh the index's stat data, as any earlier git command in the project would.
  run_or_die(g_repo, {"status", "--short"});
  std::fprintf(stderr, "repo: 50000 files, 1000 changed\n");
}

void BM_list_files(benchmark::State& state) {
  std::size_t entries = 0;
  for (auto _ : state) {
    auto files = tandrel::filesystem::list_files_under(g_tree);
    std::string reply = OrderedJson(*files).dump();  // what goes back through the dispatch
    entries = files->size();
    benchmark::DoNotOptimize(reply);
  }
  state.counters["entries"] = static_cast<double>(entries);
}

void BM_list_files_whole_tree(benchmark::State& state) {
  std::size_t entries = 0;
  for (auto _ : state) {
    auto files = tandrel::filesystem::list_files_under(g_tree, std::numeric_limits<std::size_t>::max());
    entries = files->size();
    benchmark::DoNotOptimize(files);
  }
  state.counters["entries"] = static_cast<double>(entries);
}

std::size_t count_lines(const std::string& s) {
  std::size_t n = 0;
  for (char c : s) n += c == '\n';
  return n;
}

void run_tool(benchmark::State& state, const std::string& program, const std::vector<std::string>& args) {
  std::size_t entries = 0;
  for (auto _ : state) {
    auto r = tandrel::process::run_process(program, args);
    if (!r || !r->success()) {
      state.SkipWithError((program + " failed").c_str());
      return;
    }
    entries = count_lines(r->out);
  }
  state.counters["entries"] = static_cast<double>(entries);
}

void BM_fd_whole_tree(benchmark::State& state) {
  std::vector<std::string> args = {"--type", "f", "--max-depth", "5", "--hidden", "--no-ignore"};
  for (const auto& name : kSkipped) args.insert(args.end(), {"--exclude", name});
  args.insert(args.end(), {".", g_tree.string()});
  run_tool(state, "fdfind", args);
}

void BM_find_whole_tree(benchmark::State& state) {
  std::vector<std::string> args = {g_tree.string(), "-mindepth", "1", "-maxdepth", "5", "("};
  for (std::size_t i = 0; i < kSkipped.size(); ++i) {
    if (i > 0) args.push_back("-o");
    args.insert(args.end(), {"-name", kSkipped[i]});
  }
  args.insert(args.end(), {")", "-prune", "-o", "-type", "f", "-print"});
  run_tool(state, "find", args);
}

void BM_git_status(benchmark::State& state) {
  std::size_t changed = 0;
  for (auto _ : state) {
    auto status = tandrel::git::read_git_status(g_repo);
    std::string reply = status ? tandrel::git::to_json(*status).dump() : status.error();
    changed = status ? status->changed_files.size() : 0;
    benchmark::DoNotOptimize(reply);
  }
  state.counters["changed"] = static_cast<double>(changed);
}

void BM_git_status_short_plus_diff(benchmark::State& state) {
  tandrel::process::RunOptions options;
  options.cwd = g_repo;
  for (auto _ : state) {
    auto s = tandrel::process::run_process("git", {"status", "--short"}, options);
    auto d = tandrel::process::run_process("git", {"diff"}, options);
    if (!s || !d || !s->success() || !d->success()) {
      state.SkipWithError("git failed");
      return;
    }
    benchmark::DoNotOptimize(d->out);
  }
}

BENCHMARK(BM_list_files)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_list_files_whole_tree)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_fd_whole_tree)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_find_whole_tree)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_git_status)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_git_status_short_plus_diff)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::string pattern = (fs::temp_directory_path() / "tandrel-bench-files-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  g_root = pattern;
  make_tree();
  make_repo();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(g_root, ec);
  return 0;
}
