// Terminal pipeline benchmark: pane output through tandrel-host against the same bytes read
// straight from a raw pseudo-terminal, keystroke-to-echo latency, and 16 panes at once.
//
//   ninja -C <build> bench_terminal && <build>/bench/bench_terminal [--quick]
//
// The client reads the host's standard output as the front end would consume it: every line
// is split off, events are told apart by their name, and a terminal-output's data is measured
// by decoding its JSON string (a light scanner, so that the figure is the host's and not a
// general JSON parser's). Control lines are parsed in full.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

// The benchmark's own environment, copied for the host with XDG_DATA_HOME replaced.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

double seconds_since(Clock::time_point start, Clock::time_point end) {
  return std::chrono::duration<double>(end - start).count();
}

// ---- a light client of tandrel-host ------------------------------------------------------

// Decoded byte length of the JSON string whose opening quote is at `at`; `end` receives the
// index after the closing quote.
std::size_t json_string_bytes(const std::string& line, std::size_t at, std::size_t& end) {
  std::size_t bytes = 0;
  std::size_t i = at + 1;
  while (i < line.size()) {
    const char c = line[i];
    if (c == '"') break;
    if (c != '\\') {
      // Runs of plain bytes: count them in one step.
      const std::size_t next = line.find_first_of("\"\\", i);
      const std::size_t stop = next == std::string::npos ? line.size() : next;
      bytes += stop - i;
      i = stop;
      continue;
    }
    // Any other escape (such as \n or \") decodes to one byte and spans two characters.
    const char e = line[i + 1];
    if (e != 'u') {
      bytes += 1;
      i += 2;
      continue;
    }
    const unsigned cp = std::stoul(line.substr(i + 2, 4), nullptr, 16);
    i += 6;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      bytes += 4;
      i += 6;  // the low surrogate
    } else {
      bytes += cp < 0x80 ? 1 : cp < 0x800 ? 2 : 3;
    }
  }
  // i rests on the closing quote, so end points just past it.
  end = i + 1;
  return bytes;
}

// Starts tandrel-host on two pipes. A reader thread splits its standard output into lines and
// keeps per-pane counts, statuses and, on request, texts under one mutex; the condition variable
// wakes the wait_ methods whenever a line changes that state.
class BenchHost {
 public:
  // bytes is the decoded output of a pane and events its number of terminal-output lines; last is
  // when the newest one arrived; ended and status come from the status line of the process that
  // was running.
  struct Output {
    std::size_t bytes = 0;
    std::size_t events = 0;
    Clock::time_point last;
    bool ended = false;
    std::string status;
    std::uint64_t process_id = 0;
  };

  explicit BenchHost(const std::string& data_home) {
    int in_pipe[2], out_pipe[2];
    if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> env_texts;
    // Every variable is kept except XDG_DATA_HOME, which is set to `data_home` so the host's data
    // lands in the benchmark's folder.
    for (char** e = environ; *e; ++e) {
      if (std::strncmp(*e, "XDG_DATA_HOME=", 14) != 0) env_texts.emplace_back(*e);
    }
    env_texts.push_back("XDG_DATA_HOME=" + data_home);
    std::vector<char*> envp;
    for (auto& e : env_texts) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child reads requests on descriptor 0 and writes events on 1; the copies made by dup2 do
    // not carry close-on-exec, while the original pipe ends close at exec.
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    // Another build of the host (TANDREL_BENCH_HOST) runs against the same references, so two
    // states of a change can be compared one run after the other under the same load.
    const char* other = std::getenv("TANDREL_BENCH_HOST");
    // An empty TANDREL_BENCH_HOST counts as unset and falls back to the built host.
    std::string path = other != nullptr && *other != '\0' ? other : TANDREL_HOST_PATH;
    char* argv[] = {path.data(), nullptr};
    if (posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, envp.data()) != 0) throw std::runtime_error("spawn");
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops the child's ends, so the reader sees end of file once the host is gone.
    close(in_pipe[0]);
    close(out_pipe[1]);
    to_host_ = in_pipe[1];
    from_host_ = out_pipe[0];
    // A roomy pipe, as a client that keeps up would give the host: with the default 64 KiB
    // every event line (a batch is up to 72 KiB of text) waits for the client to read half of
    // it, and the figure would measure that ping-pong instead of the pipeline.
    fcntl(from_host_, F_SETPIPE_SZ, 1 << 20);
    // Started last, once from_host_ is set.
    reader_ = std::thread([this] { read_loop(); });
  }

  // The host is killed and reaped first; its output pipe then has no writer, read_loop returns and
  // the join cannot hang. from_host_ is closed only after the reader has stopped using it.
  ~BenchHost() {
    close(to_host_);
    int status;
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
    reader_.join();
    close(from_host_);
  }

  // One JSON request per line with ids counting up from 1. The loop finishes partial writes; since
  // main ignores SIGPIPE, a host that has exited makes write fail and send throws.
  void send(const std::string& cmd, const Json& args) {
    Json request = {{"id", next_id_++}, {"cmd", cmd}, {"args", args}};
    std::string line = request.dump() + "\n";
    std::size_t off = 0;
    while (off < line.size()) {
      const ssize_t n = write(to_host_, line.data() + off, line.size() - off);
      if (n <= 0) throw std::runtime_error("host input closed");
      off += static_cast<std::size_t>(n);
    }
  }

  // Waits until the pane's process has ended; what it sent.
  Output wait_end(const std::string& pane) {
    // Gives up after five minutes and then returns the state as it is, with ended still false.
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, std::chrono::minutes(5), [&] { return outputs_[pane].ended; });
    return outputs_[pane];
  }

  // Waits until the pane's output contains `c` after `from` events; the arrival time.
  std::optional<Clock::time_point> wait_char(const std::string& pane, char c, std::size_t& seen_events) {
    // Looks only at chunks from `seen_events` on and advances it past the matching chunk, so the
    // next call starts after it. Chunks exist only for panes passed to keep_text; after ten
    // seconds without a match the result is empty.
    std::unique_lock lock(mutex_);
    std::optional<Clock::time_point> at;
    cv_.wait_for(lock, std::chrono::seconds(10), [&] {
      auto& chunks = texts_[pane];
      for (; seen_events < chunks.size(); ++seen_events) {
        if (chunks[seen_events].first.find(c) != std::string::npos) {
          at = chunks[seen_events].second;
          ++seen_events;
          return true;
        }
      }
      return false;
    });
    return at;
  }

  pid_t pid() const { return pid_; }

  Output snapshot(const std::string& pane) {
    std::lock_guard lock(mutex_);
    return outputs_[pane];
  }

  std::size_t event_count(const std::string& pane) {
    std::lock_guard lock(mutex_);
    return texts_[pane].size();
  }

  // Must come before the pane's output arrives; earlier output is counted but its text is not
  // kept.
  void keep_text(const std::string& pane) {
    std::lock_guard lock(mutex_);
    keep_text_[pane] = true;
  }

  // A process id of 0 means no running status has come yet; after 30 seconds the result is empty.
  std::optional<std::uint64_t> wait_running(const std::string& pane) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, std::chrono::seconds(30), [&] { return outputs_[pane].process_id != 0; });
    const auto id = outputs_[pane].process_id;
    return id == 0 ? std::nullopt : std::optional(id);
  }

 private:
  // Output lines take a fast path: a prefix match, the pane id parsed alone, and the data counted
  // by json_string_bytes. Only panes with kept text pay for a full parse.
  void handle_line(const std::string& line, Clock::time_point now) {
    static const std::string output_head = R"({"event":"terminal-output","payload":{"paneId":)";
    if (line.compare(0, output_head.size(), output_head) == 0) {
      std::size_t end;
      // Parses from the quote after the prefix up to and including the next quote, e.g. "tp0", so
      // pane ids hold no quotes.
      std::string pane = Json::parse(line.substr(output_head.size(), line.find('"', output_head.size() + 1) -
                                                                          output_head.size() + 1))
                             .get<std::string>();
      // Adding 7, the length of "data": puts data_at on the opening quote of the data string.
      const std::size_t data_at = line.find(R"("data":)", output_head.size()) + 7;
      const std::size_t bytes = json_string_bytes(line, data_at, end);
      std::lock_guard lock(mutex_);
      auto& out = outputs_[pane];
      out.bytes += bytes;
      out.events += 1;
      out.last = now;
      if (keep_text_[pane]) texts_[pane].emplace_back(Json::parse(line)["payload"]["data"].get<std::string>(), now);
      cv_.notify_all();
      return;
    }
    // Other lines are parsed in full without throwing; a line that is not a JSON object is
    // dropped.
    Json parsed = Json::parse(line, nullptr, false);
    if (!parsed.is_object()) return;
    if (parsed.value("event", "") == "terminal-status") {
      const auto& p = parsed["payload"];
      std::lock_guard lock(mutex_);
      auto& out = outputs_[p["paneId"].get<std::string>()];
      const auto status = p["status"].get<std::string>();
      // A running status records the process id; a later status for that same id marks the end,
      // and a status for any other process id is ignored.
      if (status == "running") {
        out.process_id = p["processId"].get<std::uint64_t>();
      } else if (p["processId"].get<std::uint64_t>() == out.process_id) {
        out.ended = true;
        out.status = status;
      }
      cv_.notify_all();
    } else if (parsed.contains("error")) {
      std::fprintf(stderr, "host error: %s\n", parsed["error"].dump().c_str());
    }
  }

  // Every line completed by one read gets that read's arrival time. The loop ends on end of file
  // or on an error other than EINTR.
  void read_loop() {
    std::string buffer;
    std::vector<char> chunk(1 << 20);
    for (;;) {
      const ssize_t n = read(from_host_, chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      const auto now = Clock::now();
      // Only the new bytes are searched for the end of a line: an event line of 64 KiB
      // arrives in many reads.
      std::size_t scan = buffer.size();
      buffer.append(chunk.data(), static_cast<std::size_t>(n));
      std::size_t start = 0;
      for (;;) {
        const std::size_t nl = buffer.find('\n', scan);
        if (nl == std::string::npos) break;
        handle_line(buffer.substr(start, nl - start), now);
        start = nl + 1;
        scan = start;
      }
      // Keeps only the unfinished last line for the next read.
      buffer.erase(0, start);
    }
  }

  pid_t pid_ = -1;
  int to_host_ = -1;
  int from_host_ = -1;
  // Used only by send and not guarded by the mutex.
  std::int64_t next_id_ = 1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable cv_;
  // outputs_, keep_text_ and texts_ are shared with the reader thread and touched only under
  // mutex_.
  std::map<std::string, Output> outputs_;
  std::map<std::string, bool> keep_text_;
  // Per pane, each kept output chunk's decoded text with its arrival time.
  std::map<std::string, std::vector<std::pair<std::string, Clock::time_point>>> texts_;
};

// ---- the raw reference ---------------------------------------------------------------------

struct RawRun {
  std::size_t bytes = 0;
  double seconds = 0;
  double cpu_seconds = 0;  // the reading thread's own
};

// User plus system time of the calling thread only (RUSAGE_THREAD), not of the child it reads.
double thread_cpu_seconds() {
  struct rusage usage {};
  getrusage(RUSAGE_THREAD, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// User plus system time of a process so far, all its threads.
double process_cpu_seconds(pid_t pid) {
  // Skips past the last ')' because the command name can contain spaces and parentheses. The next
  // field is field 3; fields 14 and 15 are user and system time in clock ticks, e.g. 250 + 50
  // ticks at 100 per second give 3.0 s.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  std::istringstream fields(line.substr(line.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Starts `argv` on a new pseudo-terminal and reads the master until the end, as plainly as it
// can be done.
RawRun raw_pty_read(const std::vector<std::string>& args) {
  // The clock starts before the pseudo-terminal is opened, so setup counts in the time.
  const auto start = Clock::now();
  const double cpu_start = thread_cpu_seconds();
  int master, slave;
  struct winsize ws {};
  // 32 rows by 120 columns.
  ws.ws_row = 32;
  ws.ws_col = 120;
  if (openpty(&master, &slave, nullptr, nullptr, &ws) != 0) throw std::runtime_error("openpty");
  const pid_t pid = fork();
  if (pid == 0) {
    // A new session makes the slave its controlling terminal.
    setsid();
    ioctl(slave, TIOCSCTTY, 0);
    dup2(slave, 0);
    dup2(slave, 1);
    dup2(slave, 2);
    close(master);
    if (slave > 2) close(slave);
    // main ignores SIGPIPE and an ignored signal stays ignored across exec, so the default is
    // restored for the child.
    signal(SIGPIPE, SIG_DFL);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  // With the parent's copy closed, read on the master fails once the child and its descendants
  // have closed the slave, which ends the loop.
  close(slave);
  RawRun run;
  std::vector<char> buffer(8192);
  for (;;) {
    const ssize_t n = read(master, buffer.data(), buffer.size());
    if (n > 0) {
      run.bytes += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;  // EIO: the slave is closed
  }
  run.seconds = seconds_since(start, Clock::now());
  run.cpu_seconds = thread_cpu_seconds() - cpu_start;
  close(master);
  // Reaps the child after its output has been drained.
  waitpid(pid, nullptr, 0);
  return run;
}

// A program on a raw pseudo-terminal, for the references that run for a while: flooding
// readers (poll, 64 KiB reads) and a shell whose echo is timed.
class RawPty {
 public:
  explicit RawPty(const std::vector<std::string>& args) {
    int slave;
    struct winsize ws {};
    ws.ws_row = 32;
    ws.ws_col = 120;
    if (openpty(&master_, &slave, nullptr, nullptr, &ws) != 0) throw std::runtime_error("openpty");
    pid_ = fork();
    if (pid_ == 0) {
      setsid();
      ioctl(slave, TIOCSCTTY, 0);
      dup2(slave, 0);
      dup2(slave, 1);
      dup2(slave, 2);
      close(master_);
      if (slave > 2) close(slave);
      signal(SIGPIPE, SIG_DFL);
      std::vector<char*> argv;
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execvp(argv[0], argv.data());
      _exit(127);
    }
    close(slave);
  }
  ~RawPty() {
    kill(pid_, SIGKILL);
    close(master_);
    waitpid(pid_, nullptr, 0);
  }
  // Owns the master descriptor and the child, which the destructor kills and reaps, so it cannot
  // be copied.
  RawPty(const RawPty&) = delete;
  RawPty& operator=(const RawPty&) = delete;

  // Bytes read within `wait_ms` (0 at the end or when nothing came).
  std::size_t read_some(std::vector<char>& buffer, int wait_ms, std::string* keep = nullptr) {
    // One poll and at most one read: 0 covers a timeout, end of file and an error alike.
    pollfd p{master_, POLLIN, 0};
    if (poll(&p, 1, wait_ms) <= 0) return 0;
    const ssize_t n = read(master_, buffer.data(), buffer.size());
    if (n <= 0) return 0;
    if (keep) keep->append(buffer.data(), static_cast<std::size_t>(n));
    return static_cast<std::size_t>(n);
  }
  void write_text(const std::string& text) {
    if (write(master_, text.data(), text.size()) < 0) throw std::runtime_error("write");
  }

 private:
  int master_ = -1;
  pid_t pid_ = -1;
};

// Keystroke-to-echo latencies of `bash` on a raw pseudo-terminal: the reference for (b) and (d).
std::vector<double> raw_echo(int keys, int gap_ms) {
  // An interactive bash without startup files; the first 500 ms of output (its prompt) is read and
  // discarded.
  RawPty shell({"bash", "--norc", "--noprofile", "-i"});
  std::vector<char> buffer(65536);
  const auto settle = Clock::now() + std::chrono::milliseconds(500);
  while (Clock::now() < settle) shell.read_some(buffer, 50);
  std::vector<double> latencies;
  for (int i = 0; i < keys; ++i) {
    // Alternates typing 'a' and DEL (0x7f), so the line is empty again after every two keys; the
    // echo of DEL is taken to be the first backspace that arrives.
    const bool type = i % 2 == 0;
    const char expect = type ? 'a' : '\b';
    const auto start = Clock::now();
    shell.write_text(type ? "a" : "\x7f");
    std::string seen;
    // Waits at most ten seconds; a key whose echo never comes is still recorded, with that waiting
    // time.
    while (seen.find(expect) == std::string::npos && Clock::now() - start < std::chrono::seconds(10)) {
      shell.read_some(buffer, 100, &seen);
    }
    latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms));
  }
  return latencies;
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // Index p·n, clamped to the last: for 400 values p = 0.95 gives index 380 and p = 1.0 gives 400,
  // clamped to 399, the maximum.
  return values[std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())))];
}

// ---- the runs ------------------------------------------------------------------------------

struct Workload {
  std::string name;
  // The command the raw reader starts itself.
  std::vector<std::string> argv;  // for the raw reader
  std::string script;             // the same as a pane program
};

std::string write_script(const std::filesystem::path& dir, const std::string& name, const std::string& body) {
  const auto path = dir / name;
  // A /bin/sh script readable, writable and runnable only by its owner; an existing file of that
  // name is overwritten.
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path.string();
}

struct PipelineRun {
  std::size_t bytes = 0;
  std::size_t events = 0;
  double seconds = 0;
  double cpu_seconds = 0;  // the host's, all its threads
};

// Time runs from before the spawn request to the arrival of the pane's last output, not to its end
// status. Each call needs a new pane id, because the host's per-pane counts only add up.
PipelineRun pipeline_run(BenchHost& host, const std::string& pane, const std::string& script,
                         const std::filesystem::path& cwd) {
  const auto start = Clock::now();
  const double cpu_start = process_cpu_seconds(host.pid());
  host.send("spawn_shell", {{"paneId", pane}, {"cwd", cwd.string()}, {"shell", script}});
  const auto out = host.wait_end(pane);
  return {out.bytes, out.events, seconds_since(start, out.last), process_cpu_seconds(host.pid()) - cpu_start};
}

double mib_per_s(std::size_t bytes, double seconds) { return static_cast<double>(bytes) / (1 << 20) / seconds; }

// Keeps the run with the fewest seconds; with runs below 1 it still runs once.
template <typename F>
auto best_of(int runs, F&& f) {
  auto best = f();
  for (int i = 1; i < runs; ++i) {
    auto next = f();
    if (next.seconds < best.seconds) best = next;
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::string(argv[1]) == "--quick";
  // 32 MiB or 200 MiB for one stream, 4 or 16 MiB for each of the panes streaming at once.
  const std::size_t big = (quick ? 32u : 200u) << 20;
  const std::size_t per_pane = (quick ? 4u : 16u) << 20;
  const int runs = quick ? 1 : 2;
  // A write to a host that has exited returns an error instead of ending the benchmark.
  signal(SIGPIPE, SIG_IGN);

  char pattern[] = "/tmp/tandrel-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  const std::filesystem::path dir = pattern;
  std::filesystem::create_directories(dir / "data");
  {
    // Printable text in lines of 100, like a build log; no byte needs escaping in JSON.
    std::ofstream file(dir / "big.txt", std::ios::binary);
    std::string line;
    // 99 letters and a newline make 100-byte lines. Whole lines are written until the size is
    // reached: 200 MiB is exactly 2,097,152 lines, while 32 MiB rounds up to 335,545 lines,
    // 33,554,500 bytes.
    for (int i = 0; i < 99; ++i) line += static_cast<char>('a' + i % 26);
    line += '\n';
    for (std::size_t written = 0; written < big; written += line.size()) file << line;
  }
  {
    std::ofstream file(dir / "pane.txt", std::ios::binary);
    // Same 100-byte lines: 16 MiB rounds up to 167,773 lines.
    std::string line(99, 'p');
    line += '\n';
    for (std::size_t written = 0; written < per_pane; written += line.size()) file << line;
  }
  const std::string big_file = (dir / "big.txt").string();
  const std::string pane_file = (dir / "pane.txt").string();
  // yes repeats "y\n"; head stops it after exactly `big` bytes.
  const std::string yes_cmd = "yes | head -c " + std::to_string(big);
  // Each workload runs the same command twice: straight on a pseudo-terminal for the raw figure,
  // and as a pane script through the host.
  const std::vector<Workload> workloads{
      {"cat of a " + std::to_string(big >> 20) + " MiB file", {"cat", big_file},
       write_script(dir, "cat.sh", "exec cat " + big_file)},
      {"yes | head -c " + std::to_string(big >> 20) + " MiB", {"sh", "-c", yes_cmd},
       write_script(dir, "yes.sh", yes_cmd)},
  };

  BenchHost host((dir / "data").string());
  // Line-buffered output, so each result line appears as soon as it is printed.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // lines as they come, for a profiler to follow
  std::printf("Terminal pipeline benchmark (%s run, best of %d; host pid %d)\n\n", quick ? "quick" : "full", runs,
              static_cast<int>(host.pid()));

  // (a) throughput
  std::printf("(a) throughput, spawn to last terminal-output at the client\n");
  // One counter for every section, so no pane id is used twice against the one host.
  int pane_number = 0;
  for (const auto& w : workloads) {
    const auto raw = best_of(runs, [&] { return raw_pty_read(w.argv); });
    const auto piped = best_of(runs, [&] {
      return pipeline_run(host, "tp" + std::to_string(pane_number++), w.script, dir);
    });
    const double mib = static_cast<double>(piped.bytes) / (1 << 20);
    // raw seconds over pipeline seconds: 1 means the pipeline keeps up with the raw reader. The
    // byte check compares the two stream lengths.
    std::printf("  %-26s raw %7.1f MiB/s  pipeline %7.1f MiB/s  ratio %.2f  (%zu bytes both: %s, %zu events)\n",
                w.name.c_str(), mib_per_s(raw.bytes, raw.seconds), mib_per_s(piped.bytes, piped.seconds),
                raw.seconds / piped.seconds, piped.bytes, piped.bytes == raw.bytes ? "yes" : "NO", piped.events);
    // Both CPU figures are divided by the pipeline's byte count.
    std::printf("  %-26s CPU per MiB: raw reader %.2f ms, host %.2f ms\n", "", raw.cpu_seconds * 1000 / mib,
                piped.cpu_seconds * 1000 / mib);
  }

  // Keystroke-to-echo latencies through the host of a fresh `bash` in `pane`.
  auto host_echo = [&](const std::string& pane, int keys, int gap_ms) {
    const auto shell = write_script(dir, "bash.sh", "exec bash --norc --noprofile -i");
    // Set before the spawn, so the prompt's text is kept too.
    host.keep_text(pane);
    host.send("spawn_shell", {{"paneId", pane}, {"cwd", dir.string()}, {"shell", shell}});
    host.wait_running(pane);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // let the prompt settle
    std::vector<double> latencies;
    // Starting at the current event count skips the prompt's chunks.
    std::size_t seen_events = host.event_count(pane);  // past the prompt
    for (int i = 0; i < keys; ++i) {
      const bool type = i % 2 == 0;
      const auto start = Clock::now();
      host.send("write_to_process", {{"paneId", pane}, {"input", type ? "a" : "\x7f"}});
      const auto at = host.wait_char(pane, type ? 'a' : '\b', seen_events);
      if (!at) {
        std::printf("  no echo for keystroke %d\n", i);
        break;
      }
      latencies.push_back(std::chrono::duration<double, std::milli>(*at - start).count());
      std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms));
    }
    // The pane's shell is killed, but its end is not awaited.
    host.send("kill_process", {{"paneId", pane}});
    return latencies;
  };
  auto print_latencies = [](const char* what, const std::vector<double>& l) {
    std::printf("  %-10s median %6.2f ms  p95 %6.2f ms  p99 %6.2f ms  max %6.2f ms\n", what, percentile(l, 0.5),
                percentile(l, 0.95), percentile(l, 0.99), percentile(l, 1.0));
  };

  // (b) keystroke-to-echo latency of a shell at rest, keys well apart
  {
    const int keys = quick ? 100 : 400;
    const auto raw = raw_echo(keys, 20);
    const auto piped = host_echo("echo", keys, 20);
    std::printf("\n(b) keystroke to echo, bash at rest, %d keys 20 ms apart\n", keys);
    print_latencies("raw", raw);
    print_latencies("pipeline", piped);
  }

  // (c) 16 panes at once
  {
    constexpr int kPanes = 16;
    const auto script = write_script(dir, "pane.sh", "exec cat " + pane_file);
    auto raw_all = [&] {
      const auto start = Clock::now();
      std::vector<std::thread> threads;
      std::atomic<std::size_t> bytes{0};
      for (int i = 0; i < kPanes; ++i) {
        // Sixteen readers run at once, each on its own thread and pseudo-terminal; their bytes are
        // summed atomically.
        threads.emplace_back([&] { bytes += raw_pty_read({"cat", pane_file}).bytes; });
      }
      for (auto& t : threads) t.join();
      // cpu_seconds stays 0 here and is not printed.
      return RawRun{bytes.load(), seconds_since(start, Clock::now())};
    };
    // Every pane is requested before any is awaited. The time ends at the latest last-output
    // arrival among them.
    auto piped_all = [&] {
      const auto start = Clock::now();
      std::vector<std::string> panes;
      for (int i = 0; i < kPanes; ++i) {
        panes.push_back("multi" + std::to_string(pane_number++));
        host.send("spawn_shell", {{"paneId", panes.back()}, {"cwd", dir.string()}, {"shell", script}});
      }
      PipelineRun run;
      Clock::time_point last = start;
      for (const auto& p : panes) {
        const auto out = host.wait_end(p);
        run.bytes += out.bytes;
        run.events += out.events;
        last = std::max(last, out.last);
      }
      run.seconds = seconds_since(start, last);
      return run;
    };
    const auto raw = best_of(runs, raw_all);
    const auto piped = best_of(runs, piped_all);
    std::printf("\n(c) %d panes streaming %zu MiB each at once\n", kPanes, per_pane >> 20);
    std::printf("  raw %7.1f MiB/s  pipeline %7.1f MiB/s  ratio %.2f  (%zu bytes both: %s)\n",
                mib_per_s(raw.bytes, raw.seconds), mib_per_s(piped.bytes, piped.seconds), raw.seconds / piped.seconds,
                piped.bytes, piped.bytes == raw.bytes ? "yes" : "NO");
  }

  // (d) 16 panes flooding while one more pane echoes
  {
    constexpr int kFlooders = 16;
    const int keys = quick ? 60 : 200;
    const std::string line(99, 'f');
    // yes repeating a line of 99 'f's writes 100-byte lines without end, until the pane is killed.
    const auto flood = write_script(dir, "flood.sh", "exec yes " + line);
    // The reference: 16 raw readers (poll, 64 KiB reads) flooding while a raw shell echoes.
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> raw_bytes{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < kFlooders; ++i) {
      readers.emplace_back([&] {
        RawPty pty({"yes", line});
        std::vector<char> buffer(65536);
        while (!stop) raw_bytes += pty.read_some(buffer, 100);
      });
    }
    // The flooders run for 500 ms before anything is measured.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // Counts from here on, so only bytes flooded during the raw echo test enter the raw rate.
    const std::size_t raw_from = raw_bytes;
    const auto raw_start = Clock::now();
    const auto raw = raw_echo(keys, 20);
    const double raw_seconds = seconds_since(raw_start, Clock::now());
    const std::size_t raw_flooded = raw_bytes - raw_from;
    stop = true;
    for (auto& t : readers) t.join();

    std::vector<std::string> panes;
    for (int i = 0; i < kFlooders; ++i) {
      panes.push_back("flood" + std::to_string(pane_number++));
      host.send("spawn_shell", {{"paneId", panes.back()}, {"cwd", dir.string()}, {"shell", flood}});
    }
    // All flooders are running and have had 500 ms before the baseline is taken.
    for (const auto& p : panes) host.wait_running(p);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::vector<BenchHost::Output> from;
    // Each flooding pane's counts at the start; the rate is the growth from here to the end of the
    // echo test.
    for (const auto& p : panes) from.push_back(host.snapshot(p));
    const auto start = Clock::now();
    const double cpu_from = process_cpu_seconds(host.pid());
    // The client's own CPU time, which includes its reader thread parsing the flood.
    const double client_cpu_from = process_cpu_seconds(getpid());
    const auto piped = host_echo("echo-under-flood", keys, 20);
    const double seconds = seconds_since(start, Clock::now());
    const double cpu = process_cpu_seconds(host.pid()) - cpu_from;
    const double client_cpu = process_cpu_seconds(getpid()) - client_cpu_from;
    std::size_t bytes = 0, events = 0;
    for (std::size_t i = 0; i < panes.size(); ++i) {
      const auto now = host.snapshot(panes[i]);
      bytes += now.bytes - from[i].bytes;
      events += now.events - from[i].events;
    }
    for (const auto& p : panes) host.send("kill_process", {{"paneId", p}});
    // Waits for each flooder's end status before the summary is printed.
    for (const auto& p : panes) host.wait_end(p);

    std::printf("\n(d) %d panes flooding (yes) while one more pane echoes (%d keys 20 ms apart)\n", kFlooders, keys);
    print_latencies("raw", raw);
    print_latencies("pipeline", piped);
    const double raw_rate = mib_per_s(raw_flooded, raw_seconds);
    const double piped_rate = mib_per_s(bytes, seconds);
    // Pipeline rate over raw rate: below 1 means the host moves less data than the raw readers
    // under the same load.
    std::printf("  aggregate: raw %7.1f MiB/s  pipeline %7.1f MiB/s  ratio %.2f\n", raw_rate, piped_rate,
                piped_rate / raw_rate);
    // CPU seconds over wall seconds give cores, e.g. 3 s of CPU during a 6 s test is 0.5 core.
    std::printf("  per flooding pane: %.1f events/s, %.1f KiB per event; CPU: host %.2f cores, this client %.2f\n",
                static_cast<double>(events) / kFlooders / seconds,
                events == 0 ? 0.0 : static_cast<double>(bytes) / static_cast<double>(events) / 1024, cpu / seconds,
                client_cpu / seconds);
  }

  std::error_code ec;
  // Errors from the removal are ignored.
  std::filesystem::remove_all(dir, ec);
  return 0;
}
