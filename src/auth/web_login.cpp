// Browser sign-in: a one-shot HTTP listener on 127.0.0.1 receives the sign-in page's redirect
// with the desktop API key, answers with a small result page, and closes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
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
#include "files/project_root.h"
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

using asio::ip::tcp;

// The user signs in in the browser meanwhile: long enough to type a password and pass a second
// factor, short enough that a forgotten tab does not keep the listener open.
constexpr auto kCallbackWait = std::chrono::seconds(180);
// A browser's request line and headers fit many times over; the query with the key is short.
constexpr std::size_t kCallbackReadBytes = 8192;
constexpr const char* kCallbackPath = "/tandrel/auth/callback";

std::string errno_text(int err) { return files::os_error_text(std::error_code(err, std::generic_category())); }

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

using Params = std::map<std::string, std::string>;

// The query of the request line, or nullopt when the request has no target.
std::optional<Params> read_callback_query(const std::string& bytes) {
  const std::string request = to_valid_utf8(bytes);
  std::string_view line(request);
  line = line.substr(0, line.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // Words are separated by runs of white space.
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; };
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < line.size() && words.size() < 2) {
    while (i < line.size() && is_space(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !is_space(line[i])) ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  if (words.size() < 2) return std::nullopt;
  const auto target = words[1];
  const auto question = target.find('?');
  return parse_query(question == std::string_view::npos ? std::string_view() : target.substr(question + 1));
}

bool headers_complete(const std::string& request) {
  return request.find("\r\n\r\n") != std::string::npos || request.find("\n\n") != std::string::npos;
}

// The key the callback hands over, once the callback proves it answers this sign-in: the state
// matches, no error is given, and a usable key is there. The error is the user's message.
Result<std::string> accepted_key(const Params& params, const std::string& state) {
  auto got_state = params.find("state");
  if (got_state == params.end() || got_state->second != state) {
    return fail("Authentication callback state did not match. Please try again.");
  }
  std::optional<std::string> given;
  for (const char* name : {"apiKey", "api_key", "rawKey"}) {
    if (auto it = params.find(name); it != params.end()) {
      given = it->second;
      break;
    }
  }
  if (auto error = params.find("error"); error != params.end() && !trim_space(error->second).empty()) {
    return fail(http::redact(error->second, {given.value_or(""), trim_space(given.value_or(""))}));
  }
  auto key = given ? usable_credential(*given) : std::nullopt;
  if (!key) return fail("Authentication callback did not include a desktop API key.");
  return *key;
}

// The listener, its one connection and the deadline that closes both. All three live on one
// strand; the deadline's handler shares ownership, as it may run after the wait has ended.
struct CallbackListener {
  explicit CallbackListener(const asio::any_io_executor& strand) : acceptor(strand), connection(strand), deadline(strand) {}
  tcp::acceptor acceptor;
  tcp::socket connection;
  asio::steady_timer deadline;
  bool timed_out = false;
};

// A loopback listener on a free port, closed on exec so no child program inherits it.
Result<std::shared_ptr<CallbackListener>> open_callback_listener(const asio::any_io_executor& strand) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd.get(), 1) != 0) {
    return fail("Could not start local auth callback: " + errno_text(errno));
  }
  auto listener = std::make_shared<CallbackListener>(strand);
  std::error_code ec;
  listener->acceptor.assign(tcp::v4(), fd.get(), ec);
  if (ec) return fail("Could not start local auth callback: " + ec.message());
  fd.release();
  return listener;
}

void arm_deadline(const std::shared_ptr<CallbackListener>& listener, std::chrono::steady_clock::time_point when) {
  listener->deadline.expires_at(when);
  listener->deadline.async_wait([listener](const std::error_code& ec) {
    if (ec) return;  // cancelled: the wait ended in time
    listener->timed_out = true;
    std::error_code ignored;
    listener->acceptor.close(ignored);
    listener->connection.close(ignored);
  });
}

constexpr const char* kTimedOut = "Timed out waiting for browser sign-in. Please try again.";

// Takes the one connection; the listener is closed on every path out.
asio::awaitable<Status> accept_callback(CallbackListener& l) {
  for (;;) {
    std::error_code ec;
    co_await l.acceptor.async_wait(tcp::acceptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (l.timed_out) co_return fail(kTimedOut);
    if (ec) {
      l.acceptor.close(ec);
      co_return fail("Local auth callback failed: " + ec.message());
    }
    const int fd = ::accept4(l.acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED || errno == EINTR)) continue;
    const int err = errno;
    l.acceptor.close(ec);
    if (fd < 0) co_return fail("Local auth callback failed: " + errno_text(err));
    l.connection.assign(tcp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      co_return fail("Local auth callback failed: " + ec.message());
    }
    co_return Status{};
  }
}

// Reads the request until its headers end, the peer stops sending, or the read limit; a
// request line that comes in several pieces is read whole.
asio::awaitable<Result<std::string>> read_callback_request(CallbackListener& l) {
  std::string request;
  std::array<char, 2048> chunk;
  while (request.size() < kCallbackReadBytes && !headers_complete(request)) {
    std::error_code ec;
    const std::size_t room = std::min(chunk.size(), kCallbackReadBytes - request.size());
    const std::size_t n = co_await l.connection.async_read_some(asio::buffer(chunk.data(), room),
                                                                asio::redirect_error(asio::use_awaitable, ec));
    request.append(chunk.data(), n);
    if (l.timed_out) co_return fail(kTimedOut);
    if (ec == asio::error::eof) break;
    if (ec) co_return fail(ec.message());
  }
  co_return request;
}

asio::awaitable<void> answer_callback(CallbackListener& l, bool failed) {
  const std::string page = render_callback_page(failed);
  const std::string response = fill(
      "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
      page.size()) + page;
  std::error_code ec;  // a failed write is ignored: the sign-in's outcome does not depend on it
  co_await asio::async_write(l.connection, asio::buffer(response), asio::redirect_error(asio::use_awaitable, ec));
  l.connection.shutdown(tcp::socket::shutdown_send, ec);
}

// Serves exactly one callback and answers the browser with the page that tells the truth: the
// success page only when the key was accepted and stored. The key stored, or the user's message.
asio::awaitable<Result<std::string>> serve_auth_callback(std::shared_ptr<CallbackListener> listener, std::string state,
                                                         Runtime& runtime) {
  CallbackListener& l = *listener;
  arm_deadline(listener, std::chrono::steady_clock::now() + kCallbackWait);
  struct StopDeadline {
    asio::steady_timer& deadline;
    ~StopDeadline() { deadline.cancel(); }
  } stop{l.deadline};
  if (auto accepted = co_await accept_callback(l); !accepted) co_return fail(accepted.error());
  auto request = co_await read_callback_request(l);
  if (!request) co_return fail(request.error());
  auto params = read_callback_query(*request);
  if (!params) co_return fail("Malformed authentication callback.");  // no page: it was no browser
  auto key = accepted_key(*params, state);
  if (key) {
    if (auto saved = save_api_key(runtime, *key); !saved) key = fail(saved.error());
  }
  co_await answer_callback(l, !key.has_value());
  co_return key;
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

asio::awaitable<Result<DesktopAuthStatus>> authenticate_with_web_handoff(db::Pool pool, Runtime& runtime,
                                                                         Platform& app) {
  const asio::any_io_executor strand = asio::make_strand(co_await asio::this_coro::executor);
  auto listener = open_callback_listener(strand);
  if (!listener) co_return fail(listener.error());
  const auto port = (*listener)->acceptor.local_endpoint().port();
  const std::string state = new_uuid();
  const std::string callback = fill("http://127.0.0.1:{}{}", port, kCallbackPath);

  auto login = web_login_url(pool, callback, state);
  if (!login) co_return fail(login.error());
  if (auto opened = app.open_url(*login); !opened) co_return fail("Could not open browser for sign-in: " + opened.error());

  auto key = co_await asio::co_spawn(strand, serve_auth_callback(*listener, state, runtime), asio::use_awaitable);
  if (!key) co_return fail(key.error());
  co_return co_await verify_api_key(pool, *key);
}

asio::awaitable<CommandResult> corvane_start_web_login(CommandContext ctx, Json) {
  auto pool = ctx.db.pool();
  if (!pool) co_return fail(pool.error());
  auto status = co_await authenticate_with_web_handoff(*pool, ctx.runtime, ctx.app);
  if (!status) co_return fail(status.error());
  co_return to_json(*status);
}

}  // namespace tandrel::auth
