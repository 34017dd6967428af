// The git views through tandrel-host on two generated repositories (50,000 changed files; one
// changed 167 MB CSV file): time and size of each reply, the host's peak memory, and how long a
// get_cwds sent meanwhile waits; against plain `git status --short` + `git diff` into a file.
//
//   ninja -C build bench_git && build/bench/bench_git [--host PATH] [--keep DIR] [--runs N]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Milliseconds as a double, so gaps under a millisecond still show.
double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Any nonzero shell status ends the whole bench, since every later step needs the fixture it
// builds.
void sh(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    std::exit(1);
  }
}

// Identity, branch and signing are set on each command, so commits work without any git config on
// the machine.
const char* kGit = "git -c user.name=Bench -c user.email=bench@example.com -c init.defaultBranch=main -c commit.gpgSign=false";

// 50,000 committed files in 500 folders, every one of them changed since.
void make_many_files(const fs::path& repo) {
  fs::create_directories(repo);
  for (int d = 0; d < 500; ++d) {
    const fs::path folder = repo / ("dir" + std::to_string(d));
    fs::create_directories(folder);
    for (int f = 0; f < 100; ++f) std::ofstream(folder / ("file" + std::to_string(f) + ".txt")) << "line one\n";
  }
  // Committed while each file holds one line; the rewrite below then leaves all 50,000 modified,
  // each with one added line.
  sh(std::string("cd '") + repo.string() + "' && " + kGit + " init -q && " + kGit + " add -A && " + kGit +
     " commit -q -m files");
  for (int d = 0; d < 500; ++d) {
    for (int f = 0; f < 100; ++f) {
      std::ofstream(repo / ("dir" + std::to_string(d)) / ("file" + std::to_string(f) + ".txt")) << "line one\nline two\n";
    }
  }
}

// One CSV file committed with its header only, then grown to 167 MB.
void make_large_file(const fs::path& repo) {
  fs::create_directories(repo);
  std::ofstream(repo / "data.csv") << "id,name,value,comment\n";
  // Only the header is committed, so the diff of data.csv is every row written below.
  sh(std::string("cd '") + repo.string() + "' && " + kGit + " init -q && " + kGit + " add -A && " + kGit +
     " commit -q -m csv");
  // Truncating and writing the same header keeps the first line unchanged, so the diff is all
  // added rows.
  std::ofstream out(repo / "data.csv", std::ios::trunc);
  out << "id,name,value,comment\n";
  std::string row;
  // The size is checked before each row, so the loop stops at the first row that reaches
  // 167,000,000 bytes and the file ends just past it.
  for (long i = 0; out.tellp() < 167'000'000; ++i) {
    row = std::to_string(i) + ",name" + std::to_string(i % 977) + "," + std::to_string(i * 31 % 100003) +
          ",a comment of some length\n";
    out << row;
  }
}

// tandrel-host with pipes on both ends; lines in, lines out.
class Host {
 public:
  // Child: stdin from one pipe, stdout into the other, stderr to /dev/null, and XDG_DATA_HOME at
  // `data` for the host's files. dup2 clears close-on-exec on 0 and 1, so only those pipe ends
  // reach the host. A failed exec exits 127.
  Host(const std::string& path, const fs::path& data) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) std::exit(1);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 2);
      setenv("XDG_DATA_HOME", data.c_str(), 1);
      execl(path.c_str(), path.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    // The parent drops the child's ends, so a read on from_ sees end of file once the host is
    // gone.
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  // Closing the host's input first gives it end of input; waitpid then reaps it before its output
  // pipe is closed.
  ~Host() {
    close(to_);
    int status = 0;
    waitpid(pid_, &status, 0);
    close(from_);
  }
  void send(int id, const std::string& cmd, const std::string& args) {
    // cmd and args go in unescaped: args must already be JSON and cmd must hold no quote.
    const std::string line = "{\"id\":" + std::to_string(id) + ",\"cmd\":\"" + cmd + "\",\"args\":" + args + "}\n";
    (void)!write(to_, line.data(), line.size());
  }
  // Reads until the reply of `id`; its size in bytes. Records the arrival time of every reply.
  std::size_t wait(int id) {
    // The buffer keeps partial lines between calls. Every whole line with an id records time and
    // size, even for other ids, so a reply that arrived during an earlier wait is found by has and
    // arrived.
    while (true) {
      auto nl = buffer_.find('\n');
      while (nl != std::string::npos) {
        const std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        const auto at = line.find("\"id\":");
        if (at != std::string::npos) {
          // atoi reads digits after `"id":` and stops at the next comma, so `{"id":3,...}` gives
          // 3.
          const int got = std::atoi(line.c_str() + at + 5);
          arrived_[got] = Clock::now();
          sizes_[got] = line.size();
          if (got == id) return line.size();
        }
        nl = buffer_.find('\n');
      }
      char chunk[1 << 16];
      const ssize_t n = read(from_, chunk, sizeof chunk);
      // End of file or a read error returns 0, which callers take as the reply's size.
      if (n <= 0) return 0;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // map::at throws std::out_of_range for an id whose reply has not been read.
  Clock::time_point arrived(int id) const { return arrived_.at(id); }
  bool has(int id) const { return arrived_.contains(id); }
  // The host's peak resident memory so far, in MiB.
  double peak_mib() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      // VmHWM is in kB, so dividing by 1024 gives MiB; 0 when the file cannot be read.
      if (line.starts_with("VmHWM:")) return std::atof(line.c_str() + 6) / 1024.0;
    }
    return 0;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string buffer_;
  std::map<int, Clock::time_point> arrived_;
  std::map<int, std::size_t> sizes_;
};

struct Figures {
  double reply_ms = 0;
  double reply_mib = 0;
  double peak_mib = 0;
  double cwds_ms = 0;  // get_cwds sent right after the view, until its reply
};

// One view in a fresh host, with a get_cwds sent right behind it.
Figures measure(const std::string& host_path, const fs::path& data, const std::string& cmd, const fs::path& repo) {
  // A fresh host for each view, so its VmHWM holds only this view's peak.
  Host host(host_path, data);
  // Waiting for this first reply keeps the host's start-up out of the timings.
  host.send(1, "get_cwds", "{}");  // the host is up and has answered once
  host.wait(1);
  const auto start = Clock::now();
  host.send(2, cmd, "{\"path\":\"" + repo.string() + "\"}");
  const auto cwds_sent = Clock::now();
  // Sent right behind the view, so its wait shows whether the host answers it while the view is
  // still being produced.
  host.send(3, "get_cwds", "{}");
  Figures f;
  const std::size_t size = host.wait(2);
  f.reply_ms = ms_since(start);
  f.reply_mib = static_cast<double>(size) / (1024.0 * 1024.0);
  // Reply 3 may already have been read during the wait for 2, when it was overtaken.
  if (!host.has(3)) host.wait(3);
  f.cwds_ms = std::chrono::duration<double, std::milli>(host.arrived(3) - cwds_sent).count();
  // Read before the destructor reaps the host, while /proc still has it.
  f.peak_mib = host.peak_mib();
  return f;
}

struct Plain {
  double ms = 0;
  double peak_mib = 0;
};

// `git status --short` then `git diff` into files, in a child whose own peak memory is taken.
Plain plain_git(const fs::path& repo, const fs::path& out) {
  // The time includes the fork and the shell start.
  const auto start = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    const std::string cmd = "cd '" + repo.string() + "' && git status --short > '" + (out / "status.txt").string() +
                            "' && git diff > '" + (out / "diff.txt").string() + "'";
    execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  // ru_maxrss from wait4 is in kB on Linux, divided to MiB.
  return {ms_since(start), static_cast<double>(usage.ru_maxrss) / 1024.0};
}

// Takes the vector by value, so the caller's order is kept; for an even count it is the upper
// middle; empty gives 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // Line buffering makes the progress lines show at once when stdout is a pipe.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  std::string host_path = TANDREL_HOST_PATH;
  fs::path keep;
  int runs = 3;
  // Flags come as pairs; unknown flags and a last flag without a value are ignored, and --runs
  // below 1 or not a number becomes 1.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--host") host_path = argv[i + 1];
    if (flag == "--keep") keep = argv[i + 1];
    if (flag == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
  }
  // With --keep the fixtures stay in that folder and are reused next time; otherwise a per-process
  // folder under the temp directory.
  const fs::path root = keep.empty() ? fs::temp_directory_path() / ("tandrel-bench-git-" + std::to_string(getpid())) : keep;
  fs::create_directories(root);
  const fs::path many = root / "many-files";
  const fs::path large = root / "large-file";
  // A repository with .git is taken as already generated and is not rebuilt.
  if (!fs::exists(many / ".git")) {
    std::printf("generating %s ...\n", many.c_str());
    make_many_files(many);
  }
  if (!fs::exists(large / ".git")) {
    std::printf("generating %s ...\n", large.c_str());
    make_large_file(large);
  }
  // One data folder, shared by every host started below.
  const fs::path data = root / "data";
  const fs::path scratch = root / "scratch";
  fs::create_directories(data);
  fs::create_directories(scratch);

  std::printf("host: %s, %d runs (median)\n\n", host_path.c_str(), runs);
  std::printf("| repository | command | reply | reply size | host peak (VmHWM) | get_cwds sent meanwhile |\n");
  std::printf("|---|---|---|---|---|---|\n");
  for (const auto& [label, repo] : {std::pair<const char*, fs::path>{"50,000 changed files", many},
                                    std::pair<const char*, fs::path>{"one changed 167 MB file", large}}) {
    for (const char* cmd : {"git_status", "git_diff"}) {
      std::vector<double> reply, size, peak, cwds;
      for (int r = 0; r < runs; ++r) {
        // Each run starts its own host, so runs do not share its memory or caches.
        const Figures f = measure(host_path, data, cmd, repo);
        reply.push_back(f.reply_ms);
        size.push_back(f.reply_mib);
        peak.push_back(f.peak_mib);
        cwds.push_back(f.cwds_ms);
      }
      std::printf("| %s | `%s` | %.0f ms | %.2f MiB | %.0f MiB | %.1f ms |\n", label, cmd, median(reply), median(size),
                  median(peak), median(cwds));
    }
    std::vector<double> ms, peak;
    for (int r = 0; r < runs; ++r) {
      const Plain p = plain_git(repo, scratch);
      ms.push_back(p.ms);
      peak.push_back(p.peak_mib);
    }
    std::printf("| %s | plain `git status --short` + `git diff` > file | %.0f ms | %.2f MiB (diff file) | %.0f MiB (git) | |\n",
                label, median(ms), static_cast<double>(fs::file_size(scratch / "diff.txt")) / (1024.0 * 1024.0),
                median(peak));
  }
  // Only the temporary root is removed; a --keep folder and its fixtures remain.
  if (keep.empty()) fs::remove_all(root);
  return 0;
}
