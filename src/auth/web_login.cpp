// Browser sign-in: a one-shot HTTP listener on 127.0.0.1 receives the sign-in page's redirect
// with the desktop API key, answers with a small result page, and closes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <curl/curl.h>
#include <map>
#include <memory>

#include "auth/commands.h"
#include "auth/sign_in.h"
#include "db/db.h"
#include "db/workspace_setting.h"
#include "filesystem/project_root.h"
#include "lib/embedded.h"
#include "lib/fill.h"
#include "lib/http.h"
#include "lib/ids.h"
#include "lib/text.h"
#include "lib/unique_fd.h"
#include "lib/utf8.h"
#include "platform/platform.h"

namespace tandrel::auth {

namespace {

constexpr auto kCallbackWait = std::chrono::seconds(180);
constexpr std::size_t kCallbackReadBytes = 8192;
constexpr const char* kCallbackPath = "/tandrel/auth/callback";

std::string errno_text(int err) { return filesystem::os_error_text(std::error_code(err, std::generic_category())); }

using Fd = UniqueFd;

using Clock = std::chrono::steady_clock;

// Waits until `fd` is ready for `events` or the deadline passes; false on time-out.
bool wait_ready(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) return true;  // let the next call report the error
  }
}

struct CallbackOutcome {
  bool timed_out = false;
  Result<std::map<std::string, std::string>> params = std::map<std::string, std::string>{};
};

std::map<std::string, std::string> parse_query(std::string_view query) {
  std::map<std::string, std::string> params;
  std::size_t start = 0;
  while (start <= query.size()) {
    const auto amp = query.find('&', start);
    const auto pair = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (!pair.empty()) {
      const auto eq = pair.find('=');
      const auto name = to_valid_utf8(http::form_decode(pair.substr(0, eq)));
      const auto value = eq == std::string_view::npos ? std::string() : to_valid_utf8(http::form_decode(pair.substr(eq + 1)));
      params[name] = value;  // a repeated name keeps its last value
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return params;
}

void write_all(int fd, const std::string& data, Clock::time_point deadline) {
  std::size_t off = 0;
  while (off < data.size()) {
    if (!wait_ready(fd, POLLOUT, deadline)) return;
    const ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a failed write is ignored
    off += static_cast<std::size_t>(n);
  }
}

// Serves exactly one connection on `listener`; the listener is closed on every path out.
CallbackOutcome wait_for_auth_callback(Fd& listener, Clock::time_point deadline) {
  CallbackOutcome outcome;
  if (!wait_ready(listener.get(), POLLIN, deadline)) {
    outcome.timed_out = true;
    listener.reset();
    return outcome;
  }
  Fd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  listener.reset();
  if (connection.get() < 0) {
    outcome.params = fail("Local auth callback failed: " + errno_text(errno));
    return outcome;
  }
  if (!wait_ready(connection.get(), POLLIN, deadline)) {
    outcome.timed_out = true;
    return outcome;
  }
  std::string buffer(kCallbackReadBytes, '\0');
  ssize_t n;
  do {
    n = ::recv(connection.get(), buffer.data(), buffer.size(), 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    outcome.params = fail(errno_text(errno));
    return outcome;
  }
  buffer.resize(static_cast<std::size_t>(n));
  const std::string request = to_valid_utf8(buffer);
  std::string_view line(request);
  line = line.substr(0, line.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // Words are separated by runs of white space.
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < line.size() && words.size() < 2) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r' || line[i] == '\f' || line[i] == '\v')) ++i;
    const std::size_t start = i;
    while (i < line.size() && !(line[i] == ' ' || line[i] == '\t' || line[i] == '\r' || line[i] == '\f' || line[i] == '\v')) ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  if (words.size() < 2) {
    outcome.params = fail("Malformed authentication callback.");
    return outcome;
  }
  const auto target = words[1];
  const auto question = target.find('?');
  auto params = parse_query(question == std::string_view::npos ? std::string_view() : target.substr(question + 1));

  const std::string page = render_callback_page(params.count("error") > 0);
  const std::string response = fill(
      "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
      page.size()) + page;
  write_all(connection.get(), response, deadline);
  ::shutdown(connection.get(), SHUT_WR);
  outcome.params = std::move(params);
  return outcome;
}

}  // namespace

std::string render_callback_page(bool failed) {
  static constexpr const char* kCircle = R"(<circle cx="12" cy="12" r="9" stroke-width="1.8"/>)";
  const std::string check = std::string(kCircle) +
                            R"(<path d="m7.5 12.3 3 3 6-6.3" stroke-width="2" stroke-linecap="round" stroke-linejoin="round"/>)";
  const std::string alert =
      std::string(R"(<path d="M12 8v5M12 16.5h.01" stroke-width="2.4" stroke-linecap="round"/>)") + kCircle;
  const std::string icon = std::string(R"(<svg width="28" height="28" viewBox="0 0 24 24" fill="none" stroke="currentColor" aria-hidden="true">)") +
                           (failed ? alert : check) + "</svg>";
  std::string page;
  if (const auto* file = find_embedded(embedded::resources(), "auth-callback.html")) {
    page = embedded_contents(*file).value_or("");
  }
  const std::vector<std::pair<std::string, std::string>> parts{
      {"{{title}}", failed ? "Tandrel sign-in failed" : "Tandrel sign-in complete"},
      {"{{accent}}", failed ? "#f87171" : "#34d399"},
      {"{{icon}}", icon},
      {"{{heading}}", failed ? "Sign-in didn't complete" : "You're signed in"},
      {"{{paragraph}}", failed ? "Something went wrong while signing you in. You can close this tab and try again from Tandrel."
                               : "You can close this tab and head back to the app."},
  };
  for (const auto& [mark, value] : parts) {
    for (auto at = page.find(mark); at != std::string::npos; at = page.find(mark, at + value.size())) {
      page.replace(at, mark.size(), value);
    }
  }
  return page;
}

Result<std::string> web_login_url(const db::Pool& pool, const std::string& callback, const std::string& state) {
  std::string base;
  if (auto from_env = env_text("CORVANE_WEB_BASE"); from_env && !trim_space(*from_env).empty()) {
    base = std::string(trim_space(*from_env));
  } else {
    auto setting = db::workspace_setting_text(pool, "cloudSyncWebBase");
    if (!setting) return fail(setting.error());
    base = *setting ? **setting : std::string(kDefaultWebBase);
  }
  const std::string address = http::trim_trailing_slashes(base) + "/login";
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
  if (const CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, address.c_str(), CURLU_NON_SUPPORT_SCHEME); rc != CURLUE_OK) {
    return fail(curl_url_strerror(rc));
  }
  char* parsed = nullptr;
  if (const CURLUcode rc = curl_url_get(url.get(), CURLUPART_URL, &parsed, 0); rc != CURLUE_OK) {
    return fail(curl_url_strerror(rc));
  }
  std::string out(parsed);
  curl_free(parsed);
  out += out.find('?') == std::string::npos ? "?" : "&";
  out += "desktopCallback=" + http::form_encode(callback) + "&desktopState=" + http::form_encode(state) +
         "&app=tandrel";
  return out;
}

Result<DesktopAuthStatus> authenticate_with_web_handoff(const db::Pool& pool, Runtime& runtime, Platform& app) {
  Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (listener.get() < 0 || ::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener.get(), 1) != 0) {
    return fail("Could not start local auth callback: " + errno_text(errno));
  }
  socklen_t len = sizeof addr;
  if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return fail(errno_text(errno));
  const std::string state = new_uuid();
  const std::string callback = fill("http://127.0.0.1:{}{}", ntohs(addr.sin_port), kCallbackPath);

  auto login = web_login_url(pool, callback, state);
  if (!login) return fail(login.error());
  if (auto opened = app.open_url(*login); !opened) return fail("Could not open browser for sign-in: " + opened.error());

  auto outcome = wait_for_auth_callback(listener, Clock::now() + kCallbackWait);
  if (outcome.timed_out) return fail("Timed out waiting for browser sign-in. Please try again.");
  if (!outcome.params) return fail(outcome.params.error());
  const auto& params = *outcome.params;

  auto got_state = params.find("state");
  if (got_state == params.end() || got_state->second != state) {
    return fail("Authentication callback state did not match. Please try again.");
  }
  if (auto error = params.find("error"); error != params.end() && !trim_space(error->second).empty()) {
    return fail(error->second);
  }
  std::optional<std::string> key;
  for (const char* name : {"apiKey", "api_key", "rawKey"}) {
    if (auto it = params.find(name); it != params.end()) {
      key = std::string(trim_space(it->second));
      break;
    }
  }
  if (!key || key->empty()) return fail("Authentication callback did not include a desktop API key.");
  if (auto saved = save_api_key(runtime, *key); !saved) return fail(saved.error());
  return verify_api_key(pool, *key);
}

CommandResult corvane_start_web_login(const CommandContext& ctx, const Json&) {
  auto pool = ctx.db.pool();
  if (!pool) return fail(pool.error());
  auto status = authenticate_with_web_handoff(*pool, ctx.runtime, ctx.app);
  if (!status) return fail(status.error());
  return to_json(*status);
}

}  // namespace tandrel::auth
