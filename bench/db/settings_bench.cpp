// The cost of the front end's settings round trips with a 1 MiB `workspaceState`:
// `update_settings` and `get_settings` per call through tandrel-host (request written, reply
// read, as the page's bridge would), against the same SQL statements run directly on SQLite
// in the same run, on a copy of the host's own database file. Prints the median of each and
// the ratio; with --desktop the same through the desktop page's `invoke`.
//
// Run: ninja -C <build> bench_db && <build>/bench/bench_db [--calls N] [--desktop]
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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
class Host {
 public:
  explicit Host(const fs::path& data_home) {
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
    char* argv[] = {const_cast<char*>(TANDREL_HOST_PATH), nullptr};
    if (posix_spawn(&pid_, TANDREL_HOST_PATH, &actions, nullptr, argv, envp.data()) != 0) std::abort();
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
  auto timed = [](std::vector<double>& into, auto&& f) {
    auto start = Clock::now();
    f();
    into.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  };
  std::size_t bytes = 0;
  // The reference of the desktop calls, on a copy of its own.
  std::optional<DirectDb> desktop_direct;
  {
    Host host(root);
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
    for (int i = 0; i < calls; ++i) {
      timed(host_update, [&] { host.call(updates[i]); });
      timed(direct_update, [&] { direct.upsert(stored[i % 2]); });
      // With the JSON work the command once did: serialise before the write.
      timed(json_update, [&] { with_json.upsert(state[i % 2].dump()); });
    }
    for (int i = 0; i < calls; ++i) {
      timed(host_get, [&] { bytes += host.call(gets[i]).size(); });
      timed(direct_get, [&] { bytes += direct.read_all(); });
      // With a parse after the read, as the command did before it reused checked text.
      timed(json_get, [&] { bytes += with_json.read_all_parsed(); });
    }
  }
  auto pipe_floor = pipe_transfer(calls, stored[0].size());

  const double hu = median_ms(host_update), hg = median_ms(host_get);
  const double du = median_ms(direct_update), dg = median_ms(direct_get);
  const double ju = median_ms(json_update), jg = median_ms(json_get);
  std::printf("%-16s %10s %12s %8s %18s\n", "command", "host (ms)", "direct (ms)", "ratio", "direct+JSON (ms)");
  std::printf("%-16s %10.2f %12.2f %8.1f %18.2f\n", "update_settings", hu, du, hu / du, ju);
  std::printf("%-16s %10.2f %12.2f %8.1f %18.2f\n", "get_settings", hg, dg, hg / dg, jg);
  std::printf("the reply's bytes through a pipe alone: %.2f ms\n", median_ms(pipe_floor));
  if (desktop) {
    // A key of its own, so the page's own saves of its state do not change the row measured.
    std::vector<double> direct_update_d, direct_get_d;
    auto times = tandrel::bench::desktop_settings_round_trips(
        "benchWorkspaceState", stored, calls,
        [&](int i) { timed(direct_update_d, [&] { desktop_direct->upsert(stored[i % 2]); }); },
        [&](int) { timed(direct_get_d, [&] { bytes += desktop_direct->read_all(); }); });
    if (!times.error.empty()) {
      std::fprintf(stderr, "desktop: %s\n", times.error.c_str());
      return 1;
    }
    const double bu = median_ms(times.update_ms), bg = median_ms(times.get_ms);
    const double bdu = median_ms(direct_update_d), bdg = median_ms(direct_get_d);
    std::printf("%-16s %10s %12s %8s\n", "command", "bridge (ms)", "direct (ms)", "ratio");
    std::printf("%-16s %10.2f %12.2f %8.1f\n", "update_settings", bu, bdu, bu / bdu);
    std::printf("%-16s %10.2f %12.2f %8.1f\n", "get_settings", bg, bdg, bg / bdg);
    std::fflush(stdout);
    desktop_direct.reset();
    fs::remove_all(root);
    std::_Exit(bytes > 0 ? 0 : 1);
  }
  fs::remove_all(root);
  return bytes > 0 ? 0 : 1;
}
