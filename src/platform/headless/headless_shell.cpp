#include "platform/headless/headless_shell.h"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "lib/json_text.h"

namespace tandrel {

namespace {
// Lines shorter than this go out before longer ones waiting: a reply or an echoed keystroke is
// a few hundred bytes, a flooding pane's batch about 64 KiB.
constexpr std::size_t kShortLineBytes = 4096;

// How long the host waits at end of input for requests still running, as the desktop app lets
// a save under way finish before quitting.
constexpr auto kDrainOnExit = std::chrono::seconds(2);

// Reads one line of any length; false at end of input.
bool read_line(std::FILE* in, std::string& line) {
  line.clear();
  char buffer[65536];
  while (std::fgets(buffer, sizeof buffer, in) != nullptr) {
    line.append(buffer);
    if (!line.empty() && line.back() == '\n') {
      line.pop_back();
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return true;
    }
  }
  return !line.empty();
}
}  // namespace

HeadlessShell::HeadlessShell(std::FILE* in, std::FILE* out) : in_(in), out_(out) {}

void HeadlessShell::write_out(const std::string& line) {
  // One system call for a whole line where the pipe has room: through the stream's small
  // buffer a 64 KiB event took several, and system calls are most of the host's cost here.
  std::fflush(out_);
  const int fd = ::fileno(out_);
  char newline = '\n';
  iovec parts[2] = {{const_cast<char*>(line.data()), line.size()}, {&newline, 1}};
  int first = 0;
  while (first < 2) {
    const ssize_t n = ::writev(fd, parts + first, 2 - first);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // standard output is gone; there is nobody left to tell
    }
    auto done = static_cast<std::size_t>(n);
    while (first < 2 && done >= parts[first].iov_len) done -= parts[first++].iov_len;
    if (first < 2) {
      parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + done;
      parts[first].iov_len -= done;
    }
  }
}

void HeadlessShell::write_line(const std::string& line) {
  const bool is_short = line.size() < kShortLineBytes;
  std::unique_lock lock(out_mutex_);
  if (is_short) ++short_lines_waiting_;
  out_turn_.wait(lock, [&] { return !out_busy_ && (is_short || short_lines_waiting_ == 0); });
  if (is_short) --short_lines_waiting_;
  out_busy_ = true;
  lock.unlock();
  write_out(line);
  lock.lock();
  out_busy_ = false;
  lock.unlock();
  out_turn_.notify_all();
}

void HeadlessShell::emit(std::string_view event, const OrderedJson& payload) {
  // The payload is encoded on its own and framed around, not copied into a second document.
  std::string line = R"({"event":)";
  line += to_json_text(OrderedJson(event));
  line += R"(,"payload":)";
  line += to_json_text(payload);
  line += '}';
  write_line(line);
}

Result<std::string> HeadlessShell::read_clipboard_text() {
  std::lock_guard lock(clipboard_mutex_);
  if (!clipboard_) {
    return fail("The clipboard contents were not available in the requested format or the clipboard is empty.");
  }
  return *clipboard_;
}

Status HeadlessShell::write_clipboard_text(const std::string& text) {
  std::lock_guard lock(clipboard_mutex_);
  clipboard_ = text;
  return {};
}

Result<std::optional<std::string>> HeadlessShell::pick_directory() {
  const char* chosen = std::getenv("TANDREL_HOST_PICK_DIRECTORY");
  if (chosen == nullptr || *chosen == '\0') return std::optional<std::string>{};
  return std::optional<std::string>{chosen};
}

Status HeadlessShell::open_url(const std::string& url) {
  emit("host-open-url", OrderedJson{{"url", url}});
  return {};
}

std::filesystem::path HeadlessShell::local_data_dir() const { return default_local_data_dir(); }

std::filesystem::path HeadlessShell::resource_dir() const { return executable_dir(); }

void HeadlessShell::handle_line(App& app, const std::string& line) {
  if (line.find_first_not_of(" \t") == std::string::npos) return;
  auto parsed = parse_json_text(line);
  OrderedJson id = nullptr;
  if (parsed && parsed->is_object()) {
    if (auto it = parsed->find("id"); it != parsed->end()) id = OrderedJson(*it);
  }
  auto reject = [&](const std::string& message) {
    OrderedJson reply = OrderedJson::object();
    reply["id"] = id;
    reply["error"] = message;
    write_line(to_json_text(reply));
  };
  if (!parsed) return reject("Malformed request: not valid JSON");
  if (!parsed->is_object()) return reject("Malformed request: expected a JSON object");
  auto cmd = parsed->find("cmd");
  if (cmd == parsed->end() || !cmd->is_string()) return reject("Malformed request: \"cmd\" must be a string");

  bool bytes_payload = parsed->contains("bytes");
  Json args = Json::object();
  if (auto it = parsed->find("args"); it != parsed->end()) args = std::move(*it);

  {
    std::lock_guard lock(pending_mutex_);
    ++pending_;
  }
  app.dispatch(cmd->get<std::string>(), args, bytes_payload, [this, id](CommandResult result) {
    OrderedJson reply = OrderedJson::object();
    reply["id"] = id;
    if (result) {
      reply["ok"] = std::move(*result);
    } else {
      reply["error"] = std::move(result.error());
    }
    write_line(to_json_text(reply));
    std::lock_guard lock(pending_mutex_);
    --pending_;
    pending_cv_.notify_all();
  });
}

int HeadlessShell::run_event_loop(App& app) {
  app.setup();
  std::string line;
  while (read_line(in_, line)) handle_line(app, line);
  std::unique_lock lock(pending_mutex_);
  pending_cv_.wait_for(lock, kDrainOnExit, [this] { return pending_ == 0; });
  return 0;
}

}  // namespace tandrel
