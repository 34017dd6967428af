#include "platform/headless/headless_shell.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include "app/command_table.h"
#include "lib/json_text.h"
#include "lib/utf8.h"
#include "lib/request_reader.h"

namespace tandrel {

namespace {
// Lines shorter than this go out before longer ones waiting: a reply or an echoed keystroke is
// a few hundred bytes, a flooding pane's batch about 64 KiB.
constexpr std::size_t kShortLineBytes = 4096;

// The most parts a line is written from: a reply's head, its spliced value and its end.
constexpr int kMostLineParts = 3;

// Long lines wait while the pipe to the client already holds this much. A line written after
// them (an echoed keystroke, a reply) waits behind all that the pipe holds, and in a pipe of a
// megabyte (kPipeBytes, or what the client gave it) each keystroke would otherwise come late
// by the time the client takes to read that megabyte (10-15 ms under a flood). A quarter of a megabyte is still
// several batches ahead of the client, so one that keeps up never runs dry.
constexpr std::size_t kLongLineBacklogBytes = 256 * 1024;
// The kernel wakes no writer when a pipe drains below a level, so a long line looks again after
// a pause, which grows while the client reads nothing (a client that stopped reading costs a
// few wake-ups a second, not a thousand).
constexpr auto kBacklogFirstPause = std::chrono::microseconds(500);
constexpr auto kBacklogLongestPause = std::chrono::milliseconds(20);

// Bytes waiting in the pipe behind `fd` (0 where that cannot be told).
std::size_t pipe_backlog(int fd) {
  int queued = 0;
  if (::ioctl(fd, FIONREAD, &queued) != 0 || queued < 0) return 0;
  return static_cast<std::size_t>(queued);
}

bool is_pipe(std::FILE* stream) {
  struct stat st {};
  return ::fstat(::fileno(stream), &st) == 0 && S_ISFIFO(st.st_mode);
}

// How long the host waits at end of input for requests still running, as the desktop app lets
// a save under way finish before quitting.
constexpr auto kDrainOnExit = std::chrono::seconds(2);

// How much the reader asks the kernel for at once: a 1 MiB request line arrives in a few reads.
constexpr std::size_t kReadChunk = 256 * 1024;

// The room asked for in the pipes of standard input and output (the kernel's default most-allowed
// size). With the default 64 KiB a saved workspace of a megabyte crossed in sixteen rounds of
// waking writer and reader in turn, which on a busy machine cost more than the save itself.
constexpr int kPipeBytes = 1024 * 1024;

// Asks for more room in `fd`'s pipe; anything else (a file, a terminal, a refusal over the
// user's pipe allowance) keeps what it has, which only costs time.
void widen_pipe(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return;
  if (::fcntl(fd, F_GETPIPE_SZ) >= kPipeBytes) return;
  (void)::fcntl(fd, F_SETPIPE_SZ, kPipeBytes);
}

// Reads request lines straight from the descriptor, by length: a line may hold any byte, NUL
// included (it is then refused as malformed, and the next line is read normally), and no line
// is copied through stdio's buffers on its way.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  // The next line without its end ("\n" or "\r\n"); nullopt at end of input. The text stays
  // valid until the next call.
  std::optional<std::string_view> next() {
    if (start_ > 0) {
      buffer_.erase(0, start_);
      scanned_ -= start_;
      start_ = 0;
    }
    for (;;) {
      if (scanned_ < buffer_.size()) {
        const void* nl = std::memchr(buffer_.data() + scanned_, '\n', buffer_.size() - scanned_);
        if (nl != nullptr) {
          const auto end = static_cast<std::size_t>(static_cast<const char*>(nl) - buffer_.data());
          start_ = scanned_ = end + 1;
          return without_cr(std::string_view(buffer_.data(), end));
        }
        scanned_ = buffer_.size();
      }
      if (ended_) break;
      const std::size_t had = buffer_.size();
      ssize_t n = 0;
      // Reads into the string's own room, which is not cleared first.
      buffer_.resize_and_overwrite(had + kReadChunk, [&](char* data, std::size_t) {
        do {
          n = ::read(fd_, data + had, kReadChunk);
        } while (n < 0 && errno == EINTR);
        return had + static_cast<std::size_t>(std::max<ssize_t>(n, 0));
      });
      if (n <= 0) ended_ = true;  // end of input, or a read error: either way no more requests
    }
    if (buffer_.empty()) return std::nullopt;
    start_ = scanned_ = buffer_.size();  // a last line without its newline
    return without_cr(std::string_view(buffer_));
  }

 private:
  static std::string_view without_cr(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  }

  int fd_;
  std::string buffer_;
  std::size_t start_ = 0;    // first byte not yet handed out
  std::size_t scanned_ = 0;  // bytes before this hold no newline still to hand out
  bool ended_ = false;
};

// One reply line: {"id": ..., "ok": value} or {"id": ..., "error": message}.
std::string reply_line(const OrderedJson& id, const CommandResult& result) {
  std::string line = "{\"id\":";
  line += to_json_text(id);
  if (result) {
    line += ",\"ok\":";
    append_reply_value(line, *result);
  } else {
    line += ",\"error\":";
    line += to_json_text(OrderedJson(result.error()));
  }
  line += '}';
  return line;
}
}  // namespace

HeadlessShell::HeadlessShell(std::FILE* in, std::FILE* out) : in_(in), out_(out), out_is_pipe_(is_pipe(out)) {}

void HeadlessShell::write_out(std::initializer_list<std::string_view> parts) {
  // One system call for a whole line where the pipe has room: through the stream's small
  // buffer a 64 KiB event took several, and system calls are most of the host's cost here.
  std::fflush(out_);
  const int fd = ::fileno(out_);
  char newline = '\n';
  std::array<iovec, kMostLineParts + 1> io{};
  int count = 0;
  for (std::string_view part : parts) {
    if (count == kMostLineParts) std::abort();  // a caller's mistake, never input's
    io[count++] = {const_cast<char*>(part.data()), part.size()};
  }
  io[count++] = {&newline, 1};
  int first = 0;
  while (first < count) {
    const ssize_t n = ::writev(fd, io.data() + first, count - first);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // standard output is gone; there is nobody left to tell
    }
    auto done = static_cast<std::size_t>(n);
    while (first < count && done >= io[first].iov_len) done -= io[first++].iov_len;
    if (first < count) {
      io[first].iov_base = static_cast<char*>(io[first].iov_base) + done;
      io[first].iov_len -= done;
    }
  }
}

void HeadlessShell::write_reply(const OrderedJson& id, const CommandResult& result) {
  if (!result || !is_spliced_json(*result)) return write_line(reply_line(id, result));
  const std::string head = "{\"id\":" + to_json_text(id) + ",\"ok\":";
  const auto& value = result->get_binary();
  write_line({head, std::string_view(reinterpret_cast<const char*>(value.data()), value.size()), "}"});
}

void HeadlessShell::write_line(std::initializer_list<std::string_view> parts) {
  std::size_t size = 0;
  for (std::string_view part : parts) size += part.size();
  const bool is_short = size < kShortLineBytes;
  const std::chrono::microseconds first = kBacklogFirstPause, longest = kBacklogLongestPause;
  auto pause = first;
  std::size_t backlog = 0;
  std::unique_lock lock(out_mutex_);
  if (is_short) ++short_lines_waiting_;
  for (;;) {
    out_turn_.wait(lock, [&] { return !out_busy_ && (is_short || short_lines_waiting_ == 0); });
    if (is_short || !out_is_pipe_) break;
    // Looked at in turn, so the lines of several panes never pass the look together.
    const std::size_t now = pipe_backlog(::fileno(out_));
    if (now <= kLongLineBacklogBytes) break;
    pause = now < backlog ? first : std::min(pause * 2, longest);
    backlog = now;
    // The turn stays free meanwhile: a short line goes out at once.
    lock.unlock();
    std::this_thread::sleep_for(pause);
    lock.lock();
  }
  if (is_short) --short_lines_waiting_;
  out_busy_ = true;
  lock.unlock();
  write_out(parts);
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

Result<std::optional<std::string>> HeadlessShell::pick_directory_in(const std::filesystem::path& start) {
  // Tells where the desktop's dialog would have started.
  emit("host-pick-directory", OrderedJson{{"startFolder", to_valid_utf8(start.string())}});
  return pick_directory();
}

Status HeadlessShell::open_url(const std::string& url) {
  emit("host-open-url", OrderedJson{{"url", url}});
  return {};
}

std::filesystem::path HeadlessShell::local_data_dir() const { return default_local_data_dir(); }

std::filesystem::path HeadlessShell::resource_dir() const { return executable_dir(); }

void HeadlessShell::handle_line(App& app, std::string_view line) {
  if (line.find_first_not_of(" \t") == std::string_view::npos) return;
  // Most lines are read in one pass, a large saved value written straight into its stored form;
  // the rest (malformed, too deep, ...) go the usual way, which answers as it always did.
  auto fast = read_request_text(line, "args", [](const Json& envelope, std::string_view member) {
    auto cmd = envelope.find("cmd");
    return cmd != envelope.end() && cmd->is_string() && takes_stored_json(cmd->get_ref<const std::string&>(), member);
  });
  if (!fast) return handle_request_outline(app, line);
  OrderedJson id = nullptr;
  if (auto it = fast->envelope.find("id"); it != fast->envelope.end()) id = OrderedJson(*it);
  auto cmd = fast->envelope.find("cmd");
  if (cmd == fast->envelope.end() || !cmd->is_string()) {
    write_line(reply_line(id, fail("Malformed request: \"cmd\" must be a string")));
    return;
  }
  const bool bytes_payload = fast->envelope.contains("bytes");
  Json args = fast->args ? std::move(*fast->args) : Json::object();
  start_request(app, cmd->get_ref<const std::string&>(), std::move(args), bytes_payload, std::move(id));
}

void HeadlessShell::handle_request_outline(App& app, std::string_view line) {
  auto outline = parse_json_outline(line);
  Json* parsed = outline ? &outline->value : nullptr;
  OrderedJson id = nullptr;
  if (parsed && parsed->is_object()) {
    if (auto it = parsed->find("id"); it != parsed->end()) id = OrderedJson(*it);
  }
  auto reject = [&](const std::string& message) { write_line(reply_line(id, fail(message))); };
  if (!parsed) return reject("Malformed request: not valid JSON");
  // Refused whole, under its own id where that could be read: nothing nested this deep goes on.
  if (outline->cut) return reject("Malformed request: " + json_too_deep_text());
  if (!parsed->is_object()) return reject("Malformed request: expected a JSON object");
  auto cmd = parsed->find("cmd");
  if (cmd == parsed->end() || !cmd->is_string()) return reject("Malformed request: \"cmd\" must be a string");

  bool bytes_payload = parsed->contains("bytes");
  Json args = Json::object();
  if (auto it = parsed->find("args"); it != parsed->end()) args = std::move(*it);
  start_request(app, cmd->get_ref<const std::string&>(), std::move(args), bytes_payload, std::move(id));
}

void HeadlessShell::start_request(App& app, const std::string& cmd, Json args, bool bytes_payload, OrderedJson id) {
  {
    std::lock_guard lock(pending_mutex_);
    ++pending_;
  }
  app.dispatch(cmd, std::move(args), bytes_payload, [this, id = std::move(id)](CommandResult result) {
    write_reply(id, result);
    std::lock_guard lock(pending_mutex_);
    --pending_;
    pending_cv_.notify_all();
  });
}

void HeadlessShell::wait_for_ending_signals(App& app) {
  sigset_t ending, blocked;
  sigemptyset(&ending);
  pthread_sigmask(SIG_BLOCK, nullptr, &blocked);
  for (int sig : kEndingSignals) {
    if (sigismember(&blocked, sig) != 1) return;  // left at their default: they end the host at once
    sigaddset(&ending, sig);
  }
  try {
    std::thread([&app, ending] {
      int sig = 0;
      while (sigwait(&ending, &sig) != 0) {
      }
      quit(app, 128 + sig);
    }).detach();
  } catch (const std::system_error&) {
    // No thread to wait with: the signals stay blocked, and the end of input still ends the host.
  }
}

int HeadlessShell::run_event_loop(App& app) {
  widen_pipe(::fileno(in_));
  widen_pipe(::fileno(out_));
  app.setup();
  wait_for_ending_signals(app);
  LineReader reader(::fileno(in_));
  while (auto line = reader.next()) handle_line(app, *line);
  std::unique_lock lock(pending_mutex_);
  pending_cv_.wait_for(lock, kDrainOnExit, [this] { return pending_ == 0; });
  return 0;
}

}  // namespace tandrel
