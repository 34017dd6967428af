/*
 * Runs the host program as a child and talks to it by line-delimited JSON over two pipes. send()
 * writes a request with a fresh id, while a reader thread sorts each output line into events,
 * replies keyed by id, or unmatched objects. wait_reply and wait_event block on cv_ until their
 * item arrives, output ends, or time runs out. mutex_ guards all parsed state and the pause flag,
 * and write_mutex_ keeps concurrent sends from interleaving lines.
 */
#include "support/host_client.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

extern char** environ;

namespace tandrel::test {

// The environment starts from this process's environ; each given entry with an empty value removes
// that variable, and any other value sets it. The pipes are close-on-exec, so the child keeps only
// the dup2 copies as stdin and stdout. posix_spawn does not search PATH, so host_path must be a
// path.
HostClient::HostClient(const Env& env, const std::string& host_path) {
  int in_pipe[2], out_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");

  std::map<std::string, std::string> merged;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    auto eq = entry.find('=');
    if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [k, v] : env) {
    if (v.empty()) merged.erase(k);
    else merged[k] = v;
  }
  std::vector<std::string> entries;
  for (const auto& [k, v] : merged) entries.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  std::string path = host_path;
  char* argv[] = {path.data(), nullptr};
  int rc = posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // Without closing the child's write end here, read_loop would never see end of file after the
  // host exits.
  close(in_pipe[0]);
  close(out_pipe[1]);
  if (rc != 0) throw std::runtime_error(std::string("cannot start host: ") + std::strerror(rc));
  to_host_ = in_pipe[1];
  from_host_ = out_pipe[0];
  reader_ = std::thread([this] { read_loop(); });
}

// Closing the input lets the host end on its own, and one still running is killed. Reading is then
// resumed so a paused reader can reach end of file and be joined.
HostClient::~HostClient() {
  if (to_host_ >= 0) close(to_host_);
  if (pid_ > 0) {
    int status;
    if (waitpid(pid_, &status, WNOHANG) == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
  }
  resume_reading();
  if (reader_.joinable()) reader_.join();
  if (from_host_ >= 0) close(from_host_);
}

void HostClient::pause_reading() {
  std::lock_guard lock(mutex_);
  paused_ = true;
}

void HostClient::resume_reading() {
  {
    std::lock_guard lock(mutex_);
    paused_ = false;
  }
  resumed_.notify_all();
}

// F_SETPIPE_SZ returns the size actually set, which the kernel may round up, so any result at
// least as large as asked counts as success.
bool HostClient::set_output_room(int bytes) { return fcntl(from_host_, F_SETPIPE_SZ, bytes) >= bytes; }

std::size_t HostClient::output_backlog() const {
  int queued = 0;
  if (ioctl(from_host_, FIONREAD, &queued) != 0 || queued < 0) return 0;
  return static_cast<std::size_t>(queued);
}

// Pausing takes effect before the next read. A partial last line stays in buffer until the rest
// arrives, and lines that are not JSON objects are dropped. An object with "event" becomes an
// untaken event; one with an integer "id" becomes a reply, ok when "ok" is present and otherwise
// carrying "error" or an empty string, and a later reply with the same id overwrites it. Anything
// else goes to unmatched_. A read error or end of file sets eof_ and wakes every waiter.
void HostClient::read_loop() {
  std::string buffer;
  char chunk[65536];
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      resumed_.wait(lock, [this] { return !paused_; });
    }
    ssize_t n = read(from_host_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buffer.append(chunk, static_cast<size_t>(n));
    size_t start = 0;
    for (;;) {
      size_t nl = buffer.find('\n', start);
      if (nl == std::string::npos) break;
      std::string line = buffer.substr(start, nl - start);
      start = nl + 1;
      auto parsed = OrderedJson::parse(line, nullptr, false);
      if (parsed.is_discarded() || !parsed.is_object()) continue;
      std::lock_guard lock(mutex_);
      if (parsed.contains("event")) {
        events_.push_back({parsed["event"].get<std::string>(), parsed["payload"]});
        taken_.push_back(false);
      } else if (parsed.contains("id") && parsed["id"].is_number_integer()) {
        HostReply reply;
        reply.line = line;
        if (parsed.contains("ok")) {
          reply.ok = true;
          reply.value = Json(parsed["ok"]);
          reply.ordered_value = parsed["ok"];
        } else {
          reply.error = parsed.value("error", std::string());
        }
        replies_[parsed["id"].get<std::int64_t>()] = std::move(reply);
      } else {
        unmatched_.push_back(Json(parsed));
      }
      cv_.notify_all();
    }
    buffer.erase(0, start);
  }
  std::lock_guard lock(mutex_);
  eof_ = true;
  cv_.notify_all();
}

void HostClient::send_line(const std::string& line) {
  std::lock_guard lock(write_mutex_);
  std::string data = line + "\n";
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = write(to_host_, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("host input closed");
    off += static_cast<size_t>(n);
  }
}

// Ids come from next_id_ under mutex_, so each request gets its own. The replace handler keeps
// dump from throwing on invalid UTF-8 in the arguments.
std::int64_t HostClient::send(const std::string& cmd, const Json& args) {
  std::int64_t id;
  {
    std::lock_guard lock(mutex_);
    id = next_id_++;
  }
  Json request = {{"id", id}, {"cmd", cmd}, {"args", args}};
  send_line(request.dump(-1, ' ', false, Json::error_handler_t::replace));
  return id;
}

// Returns nothing on timeout, or when output ended without this id. The reply is erased, so each
// one is handed out once.
std::optional<HostReply> HostClient::wait_reply(std::int64_t id, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (!cv_.wait_for(lock, timeout, [&] { return replies_.count(id) > 0 || eof_; })) return std::nullopt;
  auto it = replies_.find(id);
  if (it == replies_.end()) return std::nullopt;
  HostReply reply = std::move(it->second);
  replies_.erase(it);
  return reply;
}

HostReply HostClient::call(const std::string& cmd, const Json& args, std::chrono::milliseconds timeout) {
  auto reply = wait_reply(send(cmd, args), timeout);
  if (!reply) return HostReply{false, nullptr, "timeout", nullptr, {}};
  return *reply;
}

// Retries every 20 ms while the error text contains retry_while. The deadline is only checked
// after a call returns, and each call may wait the full timeout, so the total can run past timeout
// by up to one more call.
HostReply HostClient::call_until_ready(const std::string& cmd, const Json& args, const std::string& retry_while,
                                       std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    HostReply reply = call(cmd, args, timeout);
    if (reply.ok || reply.error.find(retry_while) == std::string::npos) return reply;
    if (std::chrono::steady_clock::now() > deadline) return reply;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Scans events in arrival order for the first untaken match and marks it taken, so two waits never
// return the same event; match runs while mutex_ is held.
std::optional<HostEvent> HostClient::wait_event(const std::function<bool(const HostEvent&)>& match,
                                                std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  std::optional<HostEvent> found;
  auto look = [&] {
    for (size_t i = 0; i < events_.size(); ++i) {
      if (!taken_[i] && match(events_[i])) {
        taken_[i] = true;
        found = events_[i];
        return true;
      }
    }
    return eof_;
  };
  cv_.wait_for(lock, timeout, look);
  return found;
}

std::vector<HostEvent> HostClient::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<Json> HostClient::unmatched_replies() const {
  std::lock_guard lock(mutex_);
  return unmatched_;
}

int HostClient::close_and_wait(std::chrono::milliseconds timeout) {
  if (to_host_ >= 0) {
    close(to_host_);
    to_host_ = -1;
  }
  return wait_exit(timeout);
}

// Polls every 10 ms. A signal death maps to 128 plus the signal, so SIGKILL (9) gives 137. Reaping
// clears pid_ so the destructor neither kills nor waits again, and -1 means the host was still
// running at the deadline.
int HostClient::wait_exit(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

}  // namespace tandrel::test
