// The cost of the front end's settings round trips with a 1 MiB `workspaceState`:
// `update_settings` and `get_settings` per call through tandrel-host (request written, reply
// read, as the page's bridge would), against the same SQL statements run directly on SQLite
// in the same run, on a copy of the host's own database file, and against the floor of the
// protocol: the same request and reply lines through the same pipes to a process that only
// reads a line and writes its reply. Prints the median of each and the ratios; with --desktop
// the same through the desktop page's `invoke`, beside the floor of a bare WebKitGTK page's
// script message of the same size (bridge_floor.h).
//
// Run: ninja -C <build> bench_db && <build>/bench/bench_db [--calls N] [--desktop]
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bridge_floor.h"
#include "desktop_path.h"
#include "lib/json.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using tandrel::Json;

// A workspace snapshot of about 1 MiB: projects, missions with tasks, panes with layouts. No
// project is enabled for cloud sync: a sync pass would rewrite the tasks' records meanwhile and
// hold the database's write lock, which is the sync loop's cost, not the command's.
Json workspace_state() {
  Json tasks = Json::array();
  for (std::size_t i = 0, size = 2; size < (1u << 20) - 4096; ++i) {
    tasks.push_back({{"id", "task-" + std::to_string(i) + "-7f0c2a4e-1b9d-4c3e-8a55-2d41e6f0b7c9"},
                     {"title", "Implement the piece of work number " + std::to_string(i)},
                     {"description", std::string(300, 'd')},
                     {"status", i % 3 ? "Backlog" : "Running"},
                     {"dependencies", Json::array({"task-" + std::to_string(i / 2)})},
                     {"relatedFiles", Json::array({"src/a.ts", "src/b.ts"})},
                     {"priority", "medium"},
                     {"createdAt", "2026-12-16T02:00:00.000Z"}});
    size += tasks.back().dump().size() + 1;
  }
  return Json{{"currentProjectId", "p1"}, {"view", "workspace"}, {"tasks", tasks},
              {"settings", {{"theme", "dark"}, {"cloudSyncEnabledProjectIds", Json::array()}}}};
}

// The host widens its pipes to this; the client reads as much at once.
constexpr std::size_t kReadChunk = 1 << 20;

// A bare client of the host's JSON-lines protocol: one request at a time, events skipped.
// `argv` is the program to start (the host, or the protocol's floor).
class Host {
 public:
  Host(const fs::path& data_home, std::vector<std::string> argv) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC)) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
      if (std::string_view(*e).starts_with("XDG_DATA_HOME=")) continue;
      env_text.emplace_back(*e);
    }
    env_text.push_back("XDG_DATA_HOME=" + data_home.string());
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) std::abort();
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~Host() {
    close(to_);
    close(from_);
    waitpid(pid_, nullptr, 0);
  }

  // The request line of the next call, made ahead so that its serialisation is not timed.
  struct Request {
    int id;
    std::string line;
  };
  Request request(const std::string& cmd, const Json& args) {
    const int id = next_id_++;
    return {id, Json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump() + "\n"};
  }

  // Sends one request line and returns its reply line (valid until the next call).
  std::string_view call(const Request& request) {
    const int id = request.id;
    const std::string& line = request.line;
    for (std::size_t done = 0; done < line.size();) {
      ssize_t n = write(to_, line.data() + done, line.size() - done);
      if (n <= 0) std::abort();
      done += static_cast<std::size_t>(n);
    }
    const std::string prefix = "{\"id\":" + std::to_string(id) + ",";
    for (;;) {
      std::string_view reply = read_line();
      if (reply.starts_with(prefix)) return reply;
    }
  }

 private:
  // Looks for the line's end only in bytes not yet searched and reuses one buffer, so the
  // client's own share of the figure stays small.
  std::string_view read_line() {
    if (consumed_ > 0) {
      buffer_.erase(0, consumed_);
      consumed_ = 0;
    }
    std::size_t searched = 0;
    for (;;) {
      if (auto nl = buffer_.find('\n', searched); nl != std::string::npos) {
        consumed_ = nl + 1;
        return std::string_view(buffer_).substr(0, nl);
      }
      searched = buffer_.size();
      // Straight into the buffer's own room, as much as the pipe holds.
      ssize_t n = 0;
      buffer_.resize_and_overwrite(searched + kReadChunk, [&](char* data, std::size_t) {
        n = read(from_, data + searched, kReadChunk);
        return searched + static_cast<std::size_t>(std::max<ssize_t>(n, 0));
      });
      if (n <= 0) std::abort();
    }
  }
  std::size_t consumed_ = 0;

  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  int next_id_ = 1;
  std::string buffer_;
};

double median_ms(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The app's command workers (src/lib/runtime.cpp: twice the cores, at least 8). Each takes the
// buffers of a megabyte call from a heap of its own, whose pages the first such call on that
// thread faults in; the calls after this many have most likely all met warm heaps.
std::size_t worker_threads() { return std::max<std::size_t>(8, std::thread::hardware_concurrency() * 2); }

// The median of the calls after the first `skip` (all of them when there are no more).
double later_median_ms(const std::vector<double>& v, std::size_t skip) {
  if (v.size() <= skip) return median_ms(v);
  return median_ms(std::vector<double>(v.begin() + static_cast<std::ptrdiff_t>(skip), v.end()));
}

template <typename F>
std::vector<double> time_calls(int calls, F&& f) {
  std::vector<double> ms;
  for (int i = 0; i < calls; ++i) {
    auto start = Clock::now();
    f(i);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return ms;
}

void check(int rc, sqlite3* db) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db));
    std::exit(1);
  }
}

// One of the direct references: the host's statements (the same text, one prepared statement
// each, the stored text bound as is) on a copy of the host's database file.
class DirectDb {
 public:
  DirectDb(const fs::path& original, const fs::path& file) {
    sqlite3* source = nullptr;
    check(sqlite3_open_v2(original.c_str(), &source, SQLITE_OPEN_READONLY, nullptr), source);
    check(sqlite3_open(file.c_str(), &db_), db_);
    sqlite3_backup* copy = sqlite3_backup_init(db_, "main", source, "main");
    if (copy == nullptr) check(SQLITE_ERROR, db_);
    check(sqlite3_backup_step(copy, -1), db_);
    check(sqlite3_backup_finish(copy), db_);
    sqlite3_close(source);
    // What the host's connections set.
    check(sqlite3_exec(db_, "PRAGMA foreign_keys = ON", nullptr, nullptr, nullptr), db_);
    check(sqlite3_prepare_v2(db_,
                             "INSERT INTO settings (key, valueJson, updatedAt) VALUES (?1, ?2, datetime('now')) "
                             "ON CONFLICT(key) DO UPDATE SET valueJson = excluded.valueJson, updatedAt = "
                             "excluded.updatedAt",
                             -1, &upsert_, nullptr),
          db_);
    check(sqlite3_prepare_v2(db_, "SELECT key, valueJson FROM settings ORDER BY key", -1, &select_, nullptr), db_);
  }
  ~DirectDb() {
    sqlite3_finalize(upsert_);
    sqlite3_finalize(select_);
    sqlite3_close(db_);
  }
  DirectDb(const DirectDb&) = delete;
  DirectDb& operator=(const DirectDb&) = delete;

  void upsert(const std::string& text) {
    sqlite3_bind_text(upsert_, 1, "workspaceState", -1, SQLITE_STATIC);
    sqlite3_bind_text(upsert_, 2, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
    check(sqlite3_step(upsert_), db_);
    sqlite3_reset(upsert_);
  }
  // Steps the rows without parsing; the bytes read.
  std::size_t read_all() {
    std::size_t bytes = 0;
    while (sqlite3_step(select_) == SQLITE_ROW) bytes += static_cast<std::size_t>(sqlite3_column_bytes(select_, 1));
    sqlite3_reset(select_);
    return bytes;
  }
  std::size_t read_all_parsed() {
    std::size_t members = 0;
    while (sqlite3_step(select_) == SQLITE_ROW) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(select_, 1));
      members += Json::parse(text, text + sqlite3_column_bytes(select_, 1)).size();
    }
    sqlite3_reset(select_);
    return members;
  }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* upsert_ = nullptr;
  sqlite3_stmt* select_ = nullptr;
};

// What moving `bytes` from one process to another through a pipe costs at least: the floor
// under any reply that carries them, whatever the host does.
std::vector<double> pipe_transfer(int calls, std::size_t bytes) {
  int fds[2];
  if (pipe(fds) != 0) std::abort();
  (void)fcntl(fds[0], F_SETPIPE_SZ, static_cast<int>(kReadChunk));  // as the host's own pipes
  const std::string data(bytes, 'x');
  return time_calls(calls, [&](int) {
    std::thread writer([&] {
      for (std::size_t done = 0; done < data.size();) {
        ssize_t n = write(fds[1], data.data() + done, data.size() - done);
        if (n <= 0) std::abort();
        done += static_cast<std::size_t>(n);
      }
    });
    std::string got(bytes, '\0');
    for (std::size_t done = 0; done < bytes;) {
      ssize_t n = read(fds[0], got.data() + done, bytes - done);
      if (n <= 0) std::abort();
      done += static_cast<std::size_t>(n);
    }
    writer.join();
  });
}

// The floor of the host's protocol, run as a process of its own (`bench_db --protocol-floor
// FILE`): it reads request lines as the host does (pipes as wide, the line's end found) and
// answers each at once with the reply line the host gives: a read with the host's own reply
// held in FILE (the text after the reply's id), anything else with the short reply of a save.
// It looks only at the line's end for the command and the id (the request's members are in
// byte order, so `cmd` and `id` come after `args`).
constexpr std::size_t kRequestTail = 64;

int protocol_floor(const char* reply_file) {
  for (int fd : {0, 1}) (void)fcntl(fd, F_SETPIPE_SZ, static_cast<int>(kReadChunk));
  std::ifstream in(reply_file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  const std::string read_reply = text.str() + "\n";
  const std::string save_reply = ",\"ok\":null}\n";
  std::string buffer;
  std::size_t searched = 0;
  for (;;) {
    const char* nl = static_cast<const char*>(std::memchr(buffer.data() + searched, '\n', buffer.size() - searched));
    if (nl == nullptr) {
      searched = buffer.size();
      ssize_t n = 0;
      buffer.resize_and_overwrite(searched + kReadChunk, [&](char* data, std::size_t) {
        n = read(0, data + searched, kReadChunk);
        return searched + static_cast<std::size_t>(std::max<ssize_t>(n, 0));
      });
      if (n <= 0) return 0;
      continue;
    }
    const std::string_view line(buffer.data(), static_cast<std::size_t>(nl - buffer.data()));
    const std::string_view tail = line.substr(line.size() - std::min(line.size(), kRequestTail));
    const auto at = tail.rfind("\"id\":");
    if (at == std::string_view::npos) return 1;
    std::string head = "{\"id\":";
    for (char c : tail.substr(at + 5)) {
      if (c < '0' || c > '9') break;
      head += c;
    }
    const std::string& rest = tail.find("\"get_settings\"") != std::string_view::npos ? read_reply : save_reply;
    iovec parts[2] = {{head.data(), head.size()}, {const_cast<char*>(rest.data()), rest.size()}};
    for (int first = 0; first < 2;) {
      const ssize_t n = writev(1, parts + first, 2 - first);
      if (n <= 0) return 1;
      auto done = static_cast<std::size_t>(n);
      while (first < 2 && done >= parts[first].iov_len) done -= parts[first++].iov_len;
      if (first < 2) {
        parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + done;
        parts[first].iov_len -= done;
      }
    }
    buffer.erase(0, line.size() + 1);
    searched = 0;
  }
}

}  // namespace

int main(int argc, char** argv) {
  int calls = 30;
  bool desktop = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--calls" && i + 1 < argc) calls = std::max(3, std::atoi(argv[i + 1]));
    if (std::string(argv[i]) == "--desktop") desktop = true;
  }
  // The same heap settings as the app's, so the client's buffers are reused as the host's are
  // and page faults of fresh mappings do not count against either path.
  mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 128 * 1024 * 1024);
  // The protocol's floor keeps its buffers as the host does, or it would pay page faults the
  // host does not.
  if (argc == 3 && std::string(argv[1]) == "--protocol-floor") return protocol_floor(argv[2]);
  char tmpl[] = "/tmp/tandrel-bench-db-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const fs::path root = tmpl;

  // Two states that differ, so every write really changes the row.
  Json state[2] = {workspace_state(), workspace_state()};
  state[1]["view"] = "tasks";
  const std::string stored[2] = {state[0].dump(), state[1].dump()};
  std::printf("workspaceState: %zu bytes, %d calls each\n", stored[0].size(), calls);

  // Host and direct calls alternate, one of each in turn, so both meet the same disk and load
  // (the write's time is mostly the engine's file sync, which other work on the machine sways).
  std::vector<double> host_update, host_get, direct_update, direct_get, json_update, json_get;
  std::vector<double> floor_update, floor_get;
  auto timed = [](std::vector<double>& into, auto&& f) {
    auto start = Clock::now();
    f();
    into.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  };
  std::size_t bytes = 0;
  // The reference of the desktop calls, on a copy of its own.
  std::optional<DirectDb> desktop_direct;
  {
    Host host(root, {TANDREL_HOST_PATH});
    for (;;) {  // wait for the database
      auto reply = host.call(host.request("get_settings", Json::object()));
      if (reply.find("Database is still initializing") == std::string_view::npos) break;
    }
    // The references work on copies of the host's own database file, made once it is ready:
    // the same schema, pages and engine settings as the host's. The JSON reference has a file
    // of its own, so that each reference's writes change its row as the host's do.
    const fs::path host_file = root / "dev.tandrel.app" / "tandrel.sqlite";
    DirectDb direct(host_file, root / "direct.sqlite");
    DirectDb with_json(host_file, root / "json.sqlite");
    if (desktop) desktop_direct.emplace(host_file, root / "desktop-direct.sqlite");

    std::vector<Host::Request> updates, gets;
    for (int i = 0; i < calls; ++i) {
      updates.push_back(host.request("update_settings", {{"key", "workspaceState"}, {"value", state[i % 2]}}));
    }
    for (int i = 0; i < calls; ++i) gets.push_back(host.request("get_settings", Json::object()));
    // The floor answers a read with the host's own reply to one, with the state stored.
    host.call(updates[0]);
    const std::string_view read_reply = host.call(host.request("get_settings", Json::object()));
    const fs::path reply_file = root / "read-reply.json";
    std::ofstream(reply_file, std::ios::binary) << read_reply.substr(read_reply.find(','));
    char self[4096] = {};
    if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return 1;
    Host floor(root, {self, "--protocol-floor", reply_file.string()});
    // The paths take turns at going first: a write pays for the disk's flush of the write just
    // before it, so a fixed order would charge one path for another's.
    auto in_turn = [](int i, std::vector<std::function<void()>> paths) {
      for (std::size_t k = 0; k < paths.size(); ++k) paths[(k + static_cast<std::size_t>(i)) % paths.size()]();
    };
    for (int i = 0; i < calls; ++i) {
      in_turn(i, {[&] { timed(host_update, [&] { host.call(updates[i]); }); },
                  [&] { timed(floor_update, [&] { floor.call(updates[i]); }); },
                  [&] { timed(direct_update, [&] { direct.upsert(stored[i % 2]); }); },
                  // With the JSON work the command once did: serialise before the write.
                  [&] { timed(json_update, [&] { with_json.upsert(state[i % 2].dump()); }); }});
    }
    for (int i = 0; i < calls; ++i) {
      in_turn(i, {[&] { timed(host_get, [&] { bytes += host.call(gets[i]).size(); }); },
                  [&] { timed(floor_get, [&] { bytes += floor.call(gets[i]).size(); }); },
                  [&] { timed(direct_get, [&] { bytes += direct.read_all(); }); },
                  // With a parse after the read, as the command did before it reused checked text.
                  [&] { timed(json_get, [&] { bytes += with_json.read_all_parsed(); }); }});
    }
  }
  auto pipe_floor = pipe_transfer(calls, stored[0].size());

  const double hu = median_ms(host_update), hg = median_ms(host_get);
  const double du = median_ms(direct_update), dg = median_ms(direct_get);
  const double ju = median_ms(json_update), jg = median_ms(json_get);
  const double fu = median_ms(floor_update), fg = median_ms(floor_get);
  std::printf("%-16s %10s %11s %12s %8s %13s %18s\n", "command", "host (ms)", "floor (ms)", "direct (ms)", "ratio",
              "floor/direct", "direct+JSON (ms)");
  std::printf("%-16s %10.2f %11.2f %12.2f %8.1f %13.1f %18.2f\n", "update_settings", hu, fu, du, hu / du, fu / du, ju);
  std::printf("%-16s %10.2f %11.2f %12.2f %8.1f %13.1f %18.2f\n", "get_settings", hg, fg, dg, hg / dg, fg / dg, jg);
  std::printf("the reply's bytes through a pipe alone: %.2f ms\n", median_ms(pipe_floor));
  const std::size_t warm = worker_threads();
  std::printf("calls after the first %zu: host update %.2f (direct %.2f), get %.2f (floor %.2f, direct %.2f) ms\n",
              warm, later_median_ms(host_update, warm), later_median_ms(direct_update, warm),
              later_median_ms(host_get, warm), later_median_ms(floor_get, warm), later_median_ms(direct_get, warm));
  if (desktop) {
    // A key of its own, so the page's own saves of its state do not change the row measured.
    // Each page call is followed by the bare page's call of the same size and the direct
    // statement, so all three meet the same load.
    std::vector<double> direct_update_d, direct_get_d;
    std::vector<double> bare_update, bare_update_json, bare_update_native, bare_get, bare_get_json, bare_get_native;
    std::optional<tandrel::bench::BridgeFloor> bare;
    std::string bare_error;
    std::size_t read_reply_bytes = 0;
    auto bare_call = [&](tandrel::bench::BridgeFloor::Call call, std::vector<double>& total, std::vector<double>& json,
                         std::vector<double>& native) {
      if (!bare->error().empty()) return;
      total.push_back(call.total_ms);
      json.push_back(call.page_json_ms);
      native.push_back(call.native_ms);
    };
    auto times = tandrel::bench::desktop_settings_round_trips(
        "benchWorkspaceState", stored, calls,
        [&](const std::string& reply) {
          read_reply_bytes = reply.size();
          bare.emplace(stored, reply);
        },
        [&](int i) {
          bare_call(bare->update(i), bare_update, bare_update_json, bare_update_native);
          timed(direct_update_d, [&] { desktop_direct->upsert(stored[i % 2]); });
        },
        [&](int) {
          bare_call(bare->get(), bare_get, bare_get_json, bare_get_native);
          timed(direct_get_d, [&] { bytes += desktop_direct->read_all(); });
        });
    if (!times.error.empty()) {
      std::fprintf(stderr, "desktop: %s\n", times.error.c_str());
      return 1;
    }
    if (!bare->error().empty()) {
      std::fprintf(stderr, "bare page: %s\n", bare->error().c_str());
      return 1;
    }
    const double bu = median_ms(times.update_ms), bg = median_ms(times.get_ms);
    const double bdu = median_ms(direct_update_d), bdg = median_ms(direct_get_d);
    const double su = median_ms(bare_update), sg = median_ms(bare_get);
    std::printf("the page's read reply: %zu bytes\n", read_reply_bytes);
    std::printf("%-16s %11s %11s %12s %8s %13s\n", "command", "bridge (ms)", "floor (ms)", "direct (ms)", "ratio",
                "floor/direct");
    std::printf("%-16s %11.2f %11.2f %12.2f %8.1f %13.1f\n", "update_settings", bu, su, bdu, bu / bdu, su / bdu);
    std::printf("%-16s %11.2f %11.2f %12.2f %8.1f %13.1f\n", "get_settings", bg, sg, bdg, bg / bdg, sg / bdg);
    std::printf("calls after the first %zu: bridge update %.2f (floor %.2f, direct %.2f), get %.2f (floor %.2f) ms\n",
                warm, later_median_ms(times.update_ms, warm), later_median_ms(bare_update, warm),
                later_median_ms(direct_update_d, warm), later_median_ms(times.get_ms, warm),
                later_median_ms(bare_get, warm));
    std::printf("app page parts: update stringify %.2f ms; get parse %.2f ms\n", median_ms(times.update_json_ms),
                median_ms(times.get_json_ms));
    std::printf("floor parts: update stringify %.2f ms, native %.2f ms; get parse %.2f ms, native %.2f ms\n",
                median_ms(bare_update_json), median_ms(bare_update_native), median_ms(bare_get_json),
                median_ms(bare_get_native));
    std::fflush(stdout);
    desktop_direct.reset();
    bare.reset();
    fs::remove_all(root);
    std::_Exit(bytes > 0 ? 0 : 1);
  }
  fs::remove_all(root);
  return bytes > 0 ? 0 : 1;
}
