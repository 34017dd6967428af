// What a save costs now that it can no longer destroy the file: write_file's save (a temporary
// file beside the old one, flushed to disk, renamed over it) against, in the same run, the write
// it replaced (truncate the file, then write into it) and that same write flushed to disk, which
// is the fair reference for a save that must survive a crash.
//
// Run: ninja -C <build> bench_saves && <build>/bench/bench_saves
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "files/files.h"

namespace {

namespace fs = std::filesystem;

fs::path g_root;

// A source file, a large generated one, and a file as large as the editor is likely to open.
constexpr std::int64_t kSizes[] = {4 << 10, 256 << 10, 8 << 20};

void truncating_write(const fs::path& file, const std::string& content, bool flush) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) std::abort();
  if (::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) std::abort();
  if (flush) ::fsync(fd);
  ::close(fd);
}

void BM_save_file(benchmark::State& state) {
  const std::string content(static_cast<std::size_t>(state.range(0)), 'x');
  const fs::path file = g_root / "saved.txt";
  truncating_write(file, content, false);
  for (auto _ : state) {
    if (!tandrel::filesystem::write_text_file(file, content)) std::abort();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_truncating_write(benchmark::State& state) {
  const std::string content(static_cast<std::size_t>(state.range(0)), 'x');
  const fs::path file = g_root / "truncated.txt";
  for (auto _ : state) truncating_write(file, content, false);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_truncating_write_fsync(benchmark::State& state) {
  const std::string content(static_cast<std::size_t>(state.range(0)), 'x');
  const fs::path file = g_root / "flushed.txt";
  for (auto _ : state) truncating_write(file, content, true);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void sizes(benchmark::internal::Benchmark* b) {
  for (auto size : kSizes) b->Arg(size);
  b->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_save_file)->Apply(sizes);
BENCHMARK(BM_truncating_write)->Apply(sizes);
BENCHMARK(BM_truncating_write_fsync)->Apply(sizes);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Beside the project folders a user saves into, not in a memory-backed /tmp.
  const char* base = std::getenv("TANDREL_BENCH_DIR");
  std::string pattern = ((base != nullptr ? fs::path(base) : fs::current_path()) / "tandrel-bench-saves-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  g_root = pattern;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(g_root, ec);
  return 0;
}
