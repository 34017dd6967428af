// Account sign-in against a local stand-in of the maker's service on 127.0.0.1, with the key
// kept in a real Secret Service.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "auth/auth.h"
#include "lib/http.h"
#include "support/faulty_service.h"
#include "support/host_client.h"
#include "support/temp_dir.h"

namespace tandrel {
namespace {

using test::HostClient;
using test::TempDir;

// One request as the service received it, recorded so tests can check its path, body and
// credentials after the call.
struct Recorded {
  std::string method, path, authorization, body;
  // The name comes from the X-Evil header that the control-character cases try to smuggle in
  // through a key or session.
  bool injected_header = false;  // a header the app never sends arrived: a value split the header
};

// The maker's account API as the system relies on it, with answers a test can change.
class FakeService {
 public:
  // Registers the four account routes, binds to a free loopback port and serves on its own thread.
  // The constructor waits until the server runs, so no test races the listener. Every route then
  // starts with a success answer.
  FakeService() {
    server_.Post("/v1/auth/login", [this](const httplib::Request& q, httplib::Response& r) { answer("login", q, r); });
    server_.Post("/v1/auth/signup", [this](const httplib::Request& q, httplib::Response& r) { answer("signup", q, r); });
    server_.Post("/v1/auth/keys", [this](const httplib::Request& q, httplib::Response& r) { answer("keys", q, r); });
    server_.Get("/v1/auth/me", [this](const httplib::Request& q, httplib::Response& r) { answer("me", q, r); });
    // The client keeps connections for reuse; a short keep-alive lets the stand-in stop at once.
    server_.set_keep_alive_timeout(1);
    // Binding to any port lets several tests run at once without clashing; `base()` reports the
    // chosen port.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    set("login", 200, R"({"sessionId": "sess-1", "user": {"id": "u1", "email": "user@example.com"}})");
    set("signup", 200, R"({"sessionId": "sess-2", "onboardingRequired": true})");
    set("keys", 200, R"({"apiKey": "  key-123  "})");
    set("me", 200, R"({"user": {"id": "u1", "email": "user@example.com", "name": "User"}, "plan": "pro"})");
  }
  // `stop` makes `listen_after_bind` return, so the join below does not hang.
  ~FakeService() {
    server_.stop();
    thread_.join();
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Replaces a route's answer under the lock, because the server thread reads `answers_` while it
  // answers.
  void set(const std::string& route, int status, std::string body) {
    std::lock_guard lock(mutex_);
    answers_[route] = {status, std::move(body)};
  }
  // Returns a copy taken under the lock, so a test can index it while the server thread keeps
  // appending.
  std::vector<Recorded> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  // Records the request and then answers from the table, all under one lock, so `requests()` never
  // shows a request before it is logged. A route with no set answer is default-constructed here,
  // with status 0 and an empty body.
  void answer(const std::string& route, const httplib::Request& q, httplib::Response& r) {
    std::lock_guard lock(mutex_);
    requests_.push_back({q.method, q.path, q.get_header_value("Authorization"), q.body, q.has_header("X-Evil")});
    const auto& [status, body] = answers_[route];
    r.status = status;
    r.set_content(body, "application/json");
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::map<std::string, std::pair<int, std::string>> answers_;
  std::vector<Recorded> requests_;
};

// Each test gets its own service, data directory and host process; `start` must run before `call`.
class Auth : public ::testing::Test {
 protected:
  FakeService service;
  TempDir data;
  std::unique_ptr<HostClient> host;

  void start(HostClient::Env extra = {}) {
    // The API base is given with trailing slashes, yet the login test expects the request path
    // "/v1/auth/login", so they never reach the path. The other variables are set blank so the
    // host uses only this service.
    HostClient::Env env{{"XDG_DATA_HOME", data.path().string()},
                        {"CORVANE_API_BASE", service.base() + "//"},
                        {"CORVANE_API_KEY", ""},
                        {"CORVANEMCP_API_URL", ""},
                        {"CORVANE_WEB_BASE", ""}};
    // Extra variables override the defaults above, for example an environment key or a web base.
    for (auto& [k, v] : extra) env[k] = v;
    host = std::make_unique<HostClient>(env);
    // Every test starts signed out, with the database ready.
    ASSERT_TRUE(host->call("corvane_logout").ok);
    ASSERT_TRUE(host->call_until_ready("get_settings").ok);
  }
  // Retries while the host answers that it is not ready yet, so tests need not wait for the
  // database themselves.
  test::HostReply call(const std::string& cmd, const Json& args = Json::object()) {
    return host->call_until_ready(cmd, args);
  }
};

TEST_F(Auth, PasswordSignInStoresTheKeyAndReportsTheAccount) {
  start();
  // The email has blanks and capitals and the password has leading blanks. The expected body shows
  // the email trimmed and lower-cased, while the password is sent exactly as typed.
  auto reply = call("corvane_login", {{"email", "  USER@Example.COM "}, {"password", "  secret1"}});
  ASSERT_TRUE(reply.ok) << reply.error;
  EXPECT_EQ(reply.value, Json::parse(R"({"authenticated": true, "email": "user@example.com", "name": "User",
                                          "plan": "pro", "onboardingRequired": false, "error": null})"));
  std::vector<std::string> keys;
  // `value` compares as an unordered object, so the key order of the reply is checked separately
  // on `ordered_value`.
  for (const auto& [k, _] : reply.ordered_value.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"authenticated", "email", "name", "plan", "onboardingRequired", "error"}));

  auto requests = service.requests();
  ASSERT_EQ(requests.size(), 3u);  // logout sends nothing: login, keys, me
  // The requests are indexed from the back: login, then key creation with the session header, then
  // the account check with the new key.
  const auto& login = requests[requests.size() - 3];
  EXPECT_EQ(login.path, "/v1/auth/login");
  EXPECT_EQ(Json::parse(login.body), (Json{{"email", "user@example.com"}, {"password", "  secret1"}}));
  EXPECT_EQ(login.authorization, "");
  const auto& keys_request = requests[requests.size() - 2];
  EXPECT_EQ(keys_request.authorization, "Session sess-1");
  EXPECT_EQ(Json::parse(keys_request.body), (Json{{"label", "Tandrel Desktop"}}));
  // Verified as stored, trimmed (the server drops trailing blanks of header values; leading
  // ones would show).
  EXPECT_EQ(requests.back().authorization, "Bearer key-123");

  // The key was stored trimmed: the status verifies it again.
  auto status = call("corvane_auth_status");
  ASSERT_TRUE(status.ok);
  EXPECT_EQ(status.value["authenticated"], true);
  EXPECT_EQ(service.requests().back().authorization, "Bearer key-123");

  // After logout the status reports signed out with every field null, with no account request
  // needed.
  ASSERT_TRUE(call("corvane_logout").ok);
  auto after = call("corvane_auth_status");
  EXPECT_EQ(after.value, Json::parse(R"({"authenticated": false, "email": null, "name": null, "plan": null,
                                          "onboardingRequired": false, "error": null})"));
}

TEST_F(Auth, PasswordSignInFailures) {
  start();
  struct Case {
    const char* label;
    const char* route;
    int status;
    const char* body;
    Json args;
    std::string error;
  };
  // These arguments pass every local check, so the cases that use them reach the service.
  const Json ok_args = {{"email", "a@b.c"}, {"password", "12345678"}};
  // The local cases have an empty route. "éééé" is eight bytes but four characters, so the length
  // is counted in characters. An error field, even a blank one, takes precedence over the message;
  // a message is passed on untrimmed.
  const std::vector<Case> cases{
      {"blank email", "", 0, "", {{"email", "   "}, {"password", "x"}}, "Email is required"},
      {"short password", "", 0, "", {{"email", "a@b.c"}, {"password", "1234567"}},
       "Password must be at least 8 characters"},
      {"four characters in eight bytes", "", 0, "", {{"email", "a@b.c"}, {"password", "éééé"}},
       "Password must be at least 8 characters"},
      {"error taken even when blank", "login", 401, R"({"error": "", "message": "nope"})", ok_args,
       "Authentication failed: HTTP 401 Unauthorized"},
      {"message untrimmed", "login", 403, R"({"message": " Locked out "})", ok_args, " Locked out "},
      {"not json", "login", 500, "<html>", ok_args, "Authentication failed: HTTP 500 Internal Server Error"},
      {"no session", "login", 200, R"({"user": {"id": "u"}})", ok_args,
       "Authentication response did not include a session"},
      {"blank session", "login", 200, R"({"sessionId": "  "})", ok_args,
       "Authentication response did not include a session"},
      {"user without id", "login", 200, R"({"sessionId": "s", "user": {}})", ok_args,
       "Invalid authentication response: missing field `id`"},
      {"blank api key", "keys", 200, R"({"apiKey": " ", "rawKey": "r"})", ok_args,
       "API key response did not include a key"},
      {"key refused", "keys", 429, "{}", ok_args, "Could not create desktop API key: HTTP 429 Too Many Requests"},
      {"bad key type", "keys", 200, R"({"apiKey": 5})", ok_args,
       "Invalid API key response: invalid type: integer `5`, expected a string"},
  };
  for (const auto& c : cases) {
    FakeService& s = service;
    // Login and key creation are reset to success before each case, so only the case's own route
    // answers differently.
    s.set("login", 200, R"({"sessionId": "sess-1"})");
    s.set("keys", 200, R"({"apiKey": "key-123"})");
    if (*c.route) s.set(c.route, c.status, c.body);
    const auto before = s.requests().size();
    auto reply = call("corvane_login", c.args);
    EXPECT_FALSE(reply.ok) << c.label;
    EXPECT_EQ(reply.error, c.error) << c.label;
    // A case refused locally must not contact the service at all.
    if (!*c.route) {
      EXPECT_EQ(s.requests().size(), before) << c.label << ": no request may be sent";
    }
  }
  // Nothing was stored by any of them.
  EXPECT_EQ(call("corvane_auth_status").value["authenticated"], false);
}

TEST_F(Auth, SignUpSendsATrimmedNameAndMergesOnboarding) {
  start();
  // The account check fails, but sign-up still succeeds. The reply carries that failure as its
  // error text, with `onboardingRequired` taken from the sign-up answer.
  service.set("me", 401, "");
  auto reply = call("corvane_signup", {{"email", "new@b.c"}, {"password", "12345678"}, {"name", "  Ada  "}});
  ASSERT_TRUE(reply.ok) << reply.error;
  EXPECT_EQ(reply.value["authenticated"], false);
  EXPECT_EQ(reply.value["error"], "HTTP 401 Unauthorized");
  EXPECT_EQ(reply.value["onboardingRequired"], true);
  auto requests = service.requests();
  // Three from the back: sign-up, key creation, account check.
  const auto& signup = requests[requests.size() - 3];
  EXPECT_EQ(Json::parse(signup.body)["name"], "Ada");
  // A name that trims to nothing leaves the name field out of the body entirely.
  auto blank = call("corvane_signup", {{"email", "new@b.c"}, {"password", "12345678"}, {"name", "   "}});
  requests = service.requests();
  EXPECT_FALSE(Json::parse(requests[requests.size() - 3].body).contains("name"));
}

TEST_F(Auth, StatusReadsTheEnvironmentKeyAndReportsServiceAnswers) {
  start({{"CORVANE_API_KEY", "  env-key "}});
  // The second case shows the top-level email used when the user's email is null, while the user's
  // `onboardingRequired` (false) wins over the top-level true. The last case shows a user without
  // an id failing to decode, which leaves the account signed out.
  const std::vector<std::tuple<int, std::string, std::string>> cases{
      {200, "{}", R"({"authenticated": true, "email": null, "name": null, "plan": null, "onboardingRequired": false, "error": null})"},
      {200, R"({"user": {"id": "u", "email": null, "onboardingRequired": false}, "email": "top@b.c", "onboardingRequired": true})",
       R"({"authenticated": true, "email": "top@b.c", "name": null, "plan": null, "onboardingRequired": false, "error": null})"},
      {401, "", R"({"authenticated": false, "email": null, "name": null, "plan": null, "onboardingRequired": false, "error": "HTTP 401 Unauthorized"})"},
      {200, R"({"user": {"email": "x"}})",
       R"({"authenticated": false, "email": null, "name": null, "plan": null, "onboardingRequired": false, "error": "error decoding response body: missing field `id`"})"},
  };
  for (const auto& [status, body, want] : cases) {
    service.set("me", status, body);
    auto reply = call("corvane_auth_status");
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_EQ(reply.value, Json::parse(want)) << body;
    // Each status request carries the environment key trimmed of its blanks.
    EXPECT_EQ(service.requests().back().authorization, "Bearer env-key");
    EXPECT_EQ(service.requests().back().path, "/v1/auth/me");
  }
}

TEST(AuthOffline, StatusCarriesTheClientErrorWhenTheServiceIsUnreachable) {
  TempDir data;
  // A port nothing listens on: bind one, then close it.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // The port is left at zero, so bind lets the system pick a free one; `getsockname` reads it back
  // before the socket is closed.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  HostClient host({{"XDG_DATA_HOME", data.path().string()},
                   {"CORVANE_API_KEY", "k"},
                   {"CORVANE_API_BASE", "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port))}});
  auto reply = host.call_until_ready("corvane_auth_status");
  ASSERT_TRUE(reply.ok) << reply.error;
  EXPECT_EQ(reply.value["authenticated"], false);
  // Only the start of the client's error text is checked, since the rest depends on the system's
  // connection error.
  EXPECT_NE(reply.value["error"].get<std::string>().find("error sending request for url"), std::string::npos);
}

// Sends one raw request to the callback address and returns what the listener answered.
std::string send_callback(int port, const std::string& request) {
  // Answers "refused" when nothing accepts the connection, which the browser tests use to show
  // that the listener has closed.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return "refused";
  }
  // An empty request only closes the write side, so the listener sees the end of input with no
  // bytes. MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE in the test.
  if (!request.empty()) send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  else shutdown(fd, SHUT_WR);
  std::string answer;
  char buf[4096];
  ssize_t n;
  while ((n = recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<size_t>(n));
  close(fd);
  return answer;
}

// The same, with the request sent in pieces a little apart, as a slow link delivers it.
std::string send_callback(int port, const std::vector<std::string>& pieces) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return "refused";
  }
  int one = 1;
  // Turning off Nagle's delay sends each piece as it comes instead of merging them, and the 400 ms
  // pause keeps the pieces apart.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  for (const auto& piece : pieces) {
    send(fd, piece.data(), piece.size(), MSG_NOSIGNAL);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
  }
  std::string answer;
  char buf[4096];
  ssize_t n;
  while ((n = recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<size_t>(n));
  close(fd);
  return answer;
}

struct LoginAddress {
  int port = 0;
  std::string state;
  std::string url;
};

// Waits for the host's request to open a browser and splits that address's query into decoded
// parameters. The port stays 0 when no such event arrives, which callers assert against.
LoginAddress wait_login_address(HostClient& host) {
  auto opened = host.wait_event([](const test::HostEvent& e) { return e.name == "host-open-url"; });
  LoginAddress out;
  if (!opened) return out;
  out.url = opened->payload["url"].get<std::string>();
  auto query = out.url.substr(out.url.find('?') + 1);
  std::map<std::string, std::string> params;
  // The `<=` lets a trailing '&' produce a final empty parameter instead of ending the loop early.
  for (size_t start = 0; start <= query.size();) {
    auto amp = query.find('&', start);
    auto pair = query.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    auto eq = pair.find('=');
    params[pair.substr(0, eq)] = http::form_decode(pair.substr(eq + 1));
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  const auto& callback = params["desktopCallback"];
  // `stoi` stops at the first non-digit, so "…:41234/…" yields 41234; the check below then
  // confirms the whole callback address.
  out.port = std::stoi(callback.substr(std::string("http://127.0.0.1:").size()));
  out.state = params["desktopState"];
  EXPECT_EQ(callback, "http://127.0.0.1:" + std::to_string(out.port) + "/tandrel/auth/callback");
  EXPECT_EQ(params["app"], "tandrel");
  return out;
}

TEST_F(Auth, BrowserSignInThroughTheLocalCallback) {
  // The web base has blanks and trailing slashes; the expected login address shows both removed
  // before "/login" is appended.
  start({{"CORVANE_WEB_BASE", " https://sign.example.test/// "}});
  struct Case {
    const char* label;
    std::function<std::string(const LoginAddress&)> query;
    bool ok;
    std::string error;
    bool failure_page;
  };
  // '+' decodes to a blank, so "+web-key+" becomes " web-key ", which is stored trimmed. A blank
  // apiKey stops the lookup before rawKey is tried, and of two state values the last one counts.
  // An error that echoes the key is shown redacted, and a key holding CR LF is refused.
  const std::vector<Case> cases{
      {"key", [](const LoginAddress& a) { return "state=" + a.state + "&apiKey=+web-key+"; }, true, "", false},
      {"api_key spelling", [](const LoginAddress& a) { return "state=" + a.state + "&api_key=web-key"; }, true, "", false},
      {"blank apiKey wins over rawKey", [](const LoginAddress& a) { return "state=" + a.state + "&apiKey=&rawKey=r"; },
       false, "Authentication callback did not include a desktop API key.", true},
      {"no key at all", [](const LoginAddress& a) { return "state=" + a.state; }, false,
       "Authentication callback did not include a desktop API key.", true},
      {"wrong state", [](const LoginAddress&) { return std::string("state=nope&apiKey=k"); }, false,
       "Authentication callback state did not match. Please try again.", true},
      {"no state", [](const LoginAddress&) { return std::string("apiKey=k"); }, false,
       "Authentication callback state did not match. Please try again.", true},
      {"state given twice, last wins", [](const LoginAddress& a) { return "state=" + a.state + "&state=x&apiKey=k"; },
       false, "Authentication callback state did not match. Please try again.", true},
      {"error text", [](const LoginAddress& a) { return "state=" + a.state + "&error=Access+denied%21"; }, false,
       "Access denied!", true},
      {"error echoing the key", [](const LoginAddress& a) { return "state=" + a.state + "&error=bad+k-9&apiKey=k-9"; },
       false, "bad [redacted]", true},
      {"blank error still signs in", [](const LoginAddress& a) { return "state=" + a.state + "&error=+&apiKey=web-key"; },
       true, "", false},
      {"key holding a line break", [](const LoginAddress& a) { return "state=" + a.state + "&apiKey=abc%0D%0AX-Evil:+1"; },
       false, "Authentication callback did not include a desktop API key.", true},
  };
  for (const auto& c : cases) {
    // `send` is used instead of `call` because the reply comes only after the callback below
    // arrives.
    auto id = host->send("corvane_start_web_login");
    auto address = wait_login_address(*host);
    ASSERT_NE(address.port, 0) << c.label;
    EXPECT_EQ(address.url.substr(0, address.url.find('?')), "https://sign.example.test/login");
    const std::string answer = send_callback(address.port, "GET /tandrel/auth/callback?" + c.query(address) +
                                                               " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    // Success and failure pages are both answered with 200 and HTML; `rfind(…, 0) == 0` tests for
    // a prefix.
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: ", 0), 0u)
        << c.label;
    EXPECT_NE(answer.find(c.failure_page ? "Tandrel sign-in failed" : "Tandrel sign-in complete"), std::string::npos)
        << c.label;
    auto reply = host->wait_reply(id);
    ASSERT_TRUE(reply.has_value()) << c.label;
    EXPECT_EQ(reply->ok, c.ok) << c.label << ": " << reply->error;
    if (!c.ok) {
      EXPECT_EQ(reply->error, c.error) << c.label;
    } else {
      EXPECT_EQ(service.requests().back().authorization, "Bearer web-key") << c.label;
    }
    // The listener served one connection only.
    EXPECT_EQ(send_callback(address.port, "GET / HTTP/1.1\r\n\r\n"), "refused") << c.label;
    // A refused callback stored nothing.
    if (!c.ok) {
      EXPECT_EQ(call("corvane_auth_status").value["authenticated"], false) << c.label;
    }
    // Each case starts signed out, so the checks on whether anything was stored are not affected
    // by an earlier case.
    ASSERT_TRUE(call("corvane_logout").ok);
  }
  // No request to the service carried the header that the line-break key tried to inject.
  for (const auto& r : service.requests()) EXPECT_FALSE(r.injected_header) << r.authorization;
}

TEST_F(Auth, BrowserSignInReadsACallbackThatArrivesInPieces) {
  start({{"CORVANE_WEB_BASE", "https://sign.example.test"}});
  auto id = host->send("corvane_start_web_login");
  auto address = wait_login_address(*host);
  ASSERT_NE(address.port, 0);
  const std::string key = "tdk_web_split_0123456789abcdef";
  const std::string line = "GET /tandrel/auth/callback?state=" + address.state + "&apiKey=" + key + " HTTP/1.1\r\n";
  // The request line is cut at byte 40, inside the query, so the listener must join reads that
  // arrive 400 ms apart.
  const std::vector<std::string> pieces{line.substr(0, 40), line.substr(40), "Host: 127.0.0.1\r\n", "\r\n"};
  const std::string answer = send_callback(address.port, pieces);
  EXPECT_NE(answer.find("Tandrel sign-in complete"), std::string::npos);
  auto reply = host->wait_reply(id);
  ASSERT_TRUE(reply.has_value());
  ASSERT_TRUE(reply->ok) << reply->error;
  EXPECT_EQ(reply->value["authenticated"], true);
  EXPECT_EQ(service.requests().back().authorization, "Bearer " + key);
  // The whole key was stored.
  ASSERT_TRUE(call("corvane_auth_status").value["authenticated"]);
  EXPECT_EQ(service.requests().back().authorization, "Bearer " + key);
}

TEST_F(Auth, BrowserSignInRefusesMalformedCallbacks) {
  start({{"CORVANE_WEB_BASE", "https://sign.example.test"}});
  // An empty request and a request line with no target both close the connection without any
  // answer and end the sign-in with the same error.
  for (const std::string& request : {std::string(""), std::string("GET\r\n\r\n")}) {
    auto id = host->send("corvane_start_web_login");
    auto address = wait_login_address(*host);
    EXPECT_EQ(send_callback(address.port, request), "");  // no response is written
    auto reply = host->wait_reply(id);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->error, "Malformed authentication callback.");
  }
  // A base without a scheme is refused before any browser opens.
  HostClient bare({{"XDG_DATA_HOME", data.path().string()}, {"CORVANE_WEB_BASE", "example.test"}});
  auto reply = bare.call_until_ready("corvane_start_web_login");
  EXPECT_FALSE(reply.ok);
  EXPECT_FALSE(reply.error.empty());
  EXPECT_TRUE(bare.events().empty());
}

TEST_F(Auth, CredentialsHoldingControlCharactersAreRefused) {
  start();
  // A key or session value with CR LF in it could split an HTTP header if it were ever sent.
  const std::string evil = "abc\r\nX-Evil: 1";
  struct Case {
    const char* label;
    const char* route;
    std::string body;
    std::string error;
  };
  const std::vector<Case> cases{
      {"key from the service", "keys", Json{{"apiKey", evil}}.dump(), "API key response did not include a key"},
      {"key with a bare line feed", "keys", Json{{"rawKey", "abc\nd"}}.dump(), "API key response did not include a key"},
      {"session from the service", "login", Json{{"sessionId", "sess\r\nX-Evil: 1"}}.dump(),
       "Authentication response did not include a session"},
  };
  for (const auto& c : cases) {
    service.set("login", 200, R"({"sessionId": "sess-1"})");
    service.set("keys", 200, R"({"apiKey": "key-123"})");
    service.set(c.route, 200, c.body);
    auto reply = call("corvane_login", {{"email", "a@b.c"}, {"password", "12345678"}});
    EXPECT_EQ(reply.error, c.error) << c.label;
    EXPECT_EQ(call("corvane_auth_status").value["authenticated"], false) << c.label << ": nothing stored";
  }
  // Keys set by hand are refused even when wrapped in blanks, because trimming leaves the inner
  // control characters in place.
  for (const char* cmd : {"set_cloud_sync_api_key", "verify_cloud_sync_api_key"}) {
    EXPECT_EQ(call(cmd, {{"apiKey", "  " + evil + "  "}}).error,
              "API key must not contain line breaks or other control characters")
        << cmd;
  }
  for (const auto& r : service.requests()) EXPECT_FALSE(r.injected_header) << r.path;

  // An environment key holding one counts as no key, and the account says why.
  host.reset();
  const auto before = service.requests().size();
  start({{"CORVANE_API_KEY", evil}});
  auto status = call("corvane_auth_status");
  ASSERT_TRUE(status.ok) << status.error;
  EXPECT_EQ(status.value["authenticated"], false);
  EXPECT_EQ(status.value["error"], "CORVANE_API_KEY holds a line break or another control character and is ignored");
  // The ignored key causes no account request at all.
  EXPECT_EQ(service.requests().size(), before);
  // The key status also reports no key rather than the environment one.
  EXPECT_EQ(call("cloud_sync_api_key_status").value["source"], "none");
}

// Texts from the service have the password, the session and the key replaced by "[redacted]"
// wherever they appear. This holds for errors, decoding messages and account fields alike.
TEST_F(Auth, ServiceTextsNeverCarryTheCredentials) {
  start();
  const Json args = {{"email", "a@b.c"}, {"password", "hunter2-secret"}};
  struct Case {
    const char* label;
    const char* route;
    int status;
    std::string body;
    std::string error;
  };
  const std::vector<Case> cases{
      {"password echoed", "login", 401, R"({"error": "wrong password hunter2-secret"})", "wrong password [redacted]"},
      {"session echoed", "keys", 403, R"({"message": "session sess-1 may not mint keys"})",
       "session [redacted] may not mint keys"},
      {"key echoed as the account record", "me", 200, R"("key-123")",
       "error decoding response body: invalid type: string \"[redacted]\", expected struct MeResponse"},
  };
  for (const auto& c : cases) {
    service.set("login", 200, R"({"sessionId": "sess-1"})");
    service.set("keys", 200, R"({"apiKey": "key-123"})");
    service.set("me", 200, "{}");
    service.set(c.route, c.status, c.body);
    auto reply = call("corvane_login", args);
    EXPECT_EQ(reply.error, c.error) << c.label;
  }
  // The account view shows the same text without the key.
  service.set("me", 200, R"({"plan": "key-123"})");
  EXPECT_EQ(call("corvane_auth_status").value["plan"], "[redacted]");
  EXPECT_EQ(call("verify_cloud_sync_api_key", {{"apiKey", "key-123"}}).value["plan"], "[redacted]");
}

TEST(AuthFaults, AReplyBodyThatNeverEndsIsCut) {
  TempDir data;
  test::FaultyService endless(test::FaultyService::Fault::EndlessBody);
  HostClient host({{"XDG_DATA_HOME", data.path().string()}, {"CORVANE_API_KEY", "k"}, {"CORVANE_API_BASE", endless.base()}});
  // The longer limit covers reading up to the 8 MiB cut from a body that never ends.
  auto status = host.call_until_ready("corvane_auth_status", Json::object(), "Database is still initializing",
                                      std::chrono::seconds(60));
  ASSERT_TRUE(status.ok) << status.error;
  EXPECT_EQ(status.value["authenticated"], false);
  EXPECT_EQ(status.value["error"], "error sending request for url (" + endless.base() +
                                       "/v1/auth/me): the reply is larger than 8 MiB");
}

// A service that takes every connection and never answers: every call ends at its time limit
// with a clear message, and while they wait the rest of the app keeps answering, however many
// there are (more than the pool has workers), sign-ins waiting on the browser included.
TEST(AuthFaults, StalledCallsHoldNoWorker) {
  TempDir data;
  test::FaultyService silent(test::FaultyService::Fault::NeverAnswers);
  HostClient host({{"XDG_DATA_HOME", data.path().string()},
                   {"CORVANE_API_KEY", "k"},
                   {"CORVANE_API_BASE", silent.base()},
                   {"CORVANEMCP_API_URL", ""},
                   {"CORVANE_WEB_BASE", "https://sign.example.test"}});
  ASSERT_TRUE(host.call_until_ready("get_settings").ok);
  struct Stalled {
    std::string cmd;
    Json args;
    std::string route;
  };
  const std::vector<Stalled> kinds{
      {"corvane_auth_status", Json::object(), "/v1/auth/me"},
      {"corvane_login", {{"email", "a@b.c"}, {"password", "12345678"}}, "/v1/auth/login"},
      {"corvane_signup", {{"email", "a@b.c"}, {"password", "12345678"}}, "/v1/auth/signup"},
      {"verify_cloud_sync_api_key", {{"apiKey", "k"}}, "/v1/auth/me"},
  };
  // The pool has max(8, 2 × cores) workers: twice that many calls, and as many sign-ins.
  const unsigned workers = std::max(8u, 2 * std::thread::hardware_concurrency());
  std::vector<std::pair<std::int64_t, const Stalled*>> waiting;
  // The stalled calls are sent without waiting, taking the four kinds in turn.
  for (unsigned i = 0; i < 2 * workers; ++i) {
    const auto& kind = kinds[static_cast<std::size_t>(i) % kinds.size()];
    waiting.emplace_back(host.send(kind.cmd, kind.args), &kind);
  }
  std::vector<std::int64_t> sign_ins;
  for (unsigned i = 0; i < workers; ++i) sign_ins.push_back(host.send("corvane_start_web_login"));

  // This answer must arrive while all three times `workers` requests are still pending.
  auto settings = host.call("get_settings");
  ASSERT_TRUE(settings.ok) << settings.error;
  // Answered before any stalled call could have ended: none holds a worker.
  for (const auto& [id, kind] : waiting) {
    // A zero wait only checks whether a reply has already arrived, without blocking.
    EXPECT_FALSE(host.wait_reply(id, std::chrono::milliseconds(0)).has_value()) << kind->cmd;
  }
  for (const auto& [id, kind] : waiting) {
    auto reply = host.wait_reply(id, std::chrono::seconds(90));
    ASSERT_TRUE(reply.has_value()) << kind->cmd;
    const std::string want = "error sending request for url (" + silent.base() + kind->route +
                             "): the service did not answer within 30 s";
    // The status command answers successfully and carries the failure in its error field; the
    // others fail outright.
    if (kind->cmd == "corvane_auth_status") {
      EXPECT_EQ(reply->value["error"], want);
    } else {
      EXPECT_EQ(reply->error, want) << kind->cmd;
    }
  }
  // The browser sign-ins are still waiting after every stalled call has ended, since no callback
  // ever came.
  for (auto id : sign_ins) EXPECT_FALSE(host.wait_reply(id, std::chrono::milliseconds(0)).has_value());
}

}  // namespace
}  // namespace tandrel
