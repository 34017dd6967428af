// A client of tandrel-host for tests and benchmarks: starts the host with a chosen environment,
// sends requests, and waits for replies and events.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/json.h"

namespace tandrel::test {

struct HostReply {
  bool ok = false;
  Json value;         // the "ok" value
  std::string error;  // the "error" message
  OrderedJson ordered_value = nullptr;  // the "ok" value with members in the order the host wrote them
  std::string line;                     // the reply line as the host wrote it, without its newline
};

struct HostEvent {
  std::string name;
  OrderedJson payload;  // keeps the key order the host wrote
};

class HostClient {
 public:
  using Env = std::map<std::string, std::string>;

  // Starts the host. `env` entries are set on top of this process's environment (an empty
  // value unsets the variable). XDG_DATA_HOME should point at a temporary folder.
  explicit HostClient(const Env& env, const std::string& host_path = TANDREL_HOST_PATH);
  ~HostClient();
  HostClient(const HostClient&) = delete;
  HostClient& operator=(const HostClient&) = delete;

  // Sends one request and returns its id.
  std::int64_t send(const std::string& cmd, const Json& args = Json::object());
  // Sends a raw line (for malformed-request tests).
  void send_line(const std::string& line);
  // Waits for the reply of `id`.
  std::optional<HostReply> wait_reply(std::int64_t id, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Sends and waits; a missing reply fails with error "timeout".
  HostReply call(const std::string& cmd, const Json& args = Json::object(),
                 std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Calls until the reply's error no longer contains `retry_while` (or the deadline passes).
  HostReply call_until_ready(const std::string& cmd, const Json& args = Json::object(),
                             const std::string& retry_while = "Database is still initializing",
                             std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // Waits for the first not-yet-taken event that `match` accepts, and takes it.
  std::optional<HostEvent> wait_event(const std::function<bool(const HostEvent&)>& match,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Every event received so far (taken or not), in arrival order.
  std::vector<HostEvent> events() const;
  // Raw reply lines that carried a null or non-numeric id, in arrival order.
  std::vector<Json> unmatched_replies() const;

  // Stops reading the host's standard output until resume_reading(), as a client that falls
  // behind would; the host then finds its output pipe full.
  void pause_reading();
  void resume_reading();
  // Gives the host's output pipe `bytes` of room, as a client that reads in large chunks would;
  // whether the system allowed it.
  bool set_output_room(int bytes);
  // Bytes the host has written that this client has not read yet.
  std::size_t output_backlog() const;

  // Closes the host's standard input and waits for it to exit; its exit status.
  int close_and_wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits for the host to exit (its input left open); its exit status, or -1 at the deadline.
  int wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  pid_t pid() const { return pid_; }

 private:
  void read_loop();

  pid_t pid_ = -1;
  int to_host_ = -1;
  int from_host_ = -1;
  std::int64_t next_id_ = 1;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::map<std::int64_t, HostReply> replies_;
  std::vector<Json> unmatched_;
  std::vector<HostEvent> events_;
  std::vector<bool> taken_;
  bool eof_ = false;
  bool paused_ = false;
  std::condition_variable resumed_;
  std::mutex write_mutex_;
};

}  // namespace tandrel::test
