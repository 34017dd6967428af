/*
 * Sends HTTP requests for coroutines: `send` hands a Request to one background thread that drives
 * every transfer through a single curl multi handle, then posts the Reply back to the waiting
 * coroutine's executor. Requests cross from callers to that thread through a mutex-guarded queue
 * plus a multi wakeup, while the list of active transfers belongs to the thread alone. Each
 * transfer is bounded in reply size and time, and every failure text starts with the request's
 * URL. The rest of the file is small text helpers: control-character checks, redaction, capping,
 * status phrases and form encoding.
 */
#include "lib/http.h"

#include <curl/curl.h>

#include <asio/async_result.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "lib/fill.h"
#include "lib/utf8.h"

namespace tandrel::http {

namespace {

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

using Done = std::move_only_function<void(Reply)>;

// One request in flight: the easy handle and everything it points into.
struct Transfer {
  // Kept in the transfer because the handle is given a pointer into the body (CURLOPT_POSTFIELDS
  // does not copy), which must outlive the transfer.
  Request request;
  Done done;
  std::unique_ptr<CURL, CurlDeleter> curl;
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  // Zeroed so `finish` can tell whether curl wrote a message; curl fills it through
  // CURLOPT_ERRORBUFFER.
  char error[CURL_ERROR_SIZE] = {0};
  Response response;
  // Set by `collect` so `finish` can report a size failure rather than curl's generic write error.
  bool too_large = false;
};

size_t collect(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t n = size * count;
  // Checked before appending, so the body never grows past kReplyBodyLimit; this also covers
  // replies that announce no size, which CURLOPT_MAXFILESIZE_LARGE cannot stop early.
  if (transfer->response.body.size() + n > kReplyBodyLimit) {
    transfer->too_large = true;
    return 0;  // ends the transfer with CURLE_WRITE_ERROR
  }
  transfer->response.body.append(data, n);
  return n;
}

std::string failure_prefix(const Request& request) { return fill("error sending request for url ({}): ", request.url); }

long milliseconds(std::chrono::milliseconds d) { return static_cast<long>(d.count()); }

// Sets the handle up; a refusal text when the request cannot be sent as it stands.
std::optional<std::string> prepare(Transfer& t) {
  t.curl.reset(curl_easy_init());
  if (!t.curl) return std::string("could not start the HTTP client");
  // Each append builds on the list released from `headers`, and `headers` takes back the head curl
  // returns.
  auto add_header = [&](const std::string& line) { t.headers.reset(curl_slist_append(t.headers.release(), line.c_str())); };
  for (const auto& h : t.request.headers) {
    // A line break in a name or value would start another header line, so such a request is
    // refused before anything is sent.
    if (has_control_characters(h.name) || has_control_characters(h.value)) {
      return fill("the {} header holds a line break or another control character", h.name);
    }
    add_header(h.name + ": " + h.value);
  }
  // Content-Type is sent only with a body; Accept is always sent.
  if (t.request.body) add_header("Content-Type: application/json");
  add_header("Accept: application/json");

  CURL* c = t.curl.get();
  curl_easy_setopt(c, CURLOPT_PRIVATE, &t);
  curl_easy_setopt(c, CURLOPT_URL, t.request.url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, t.error);
  // Keeps curl from using signals for its timeouts, which the multithreaded process needs.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // Only http and https URLs are accepted; redirects below are not followed, so a 3xx status comes
  // back as the response.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, milliseconds(kConnectLimit));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, milliseconds(kTotalLimit));
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kReplyBodyLimit));
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, t.request.method.c_str());
  // The method is passed as written; GET also gets CURLOPT_HTTPGET.
  if (t.request.method == "GET") curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  if (t.request.body) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, t.request.body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.request.body->size()));
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, t.headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "Tandrel/0.1.3");
  return std::nullopt;
}

// Checks run in order: success returns the response with its status (4xx and 5xx included), then
// the size limit, then a timeout, then curl's own text.
Reply finish(Transfer& t, CURLcode rc) {
  const std::string prefix = failure_prefix(t.request);
  if (rc == CURLE_OK) {
    curl_easy_getinfo(t.curl.get(), CURLINFO_RESPONSE_CODE, &t.response.status);
    return std::move(t.response);
  }
  if (t.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
    return std::unexpected(Failure{prefix + fill("the reply is larger than {} MiB", kReplyBodyLimit / (1024 * 1024))});
  }
  if (rc == CURLE_OPERATION_TIMEDOUT) {
    // A connect time of zero means the connection never finished, so the timeout is blamed on
    // connecting rather than on the answer.
    double connected = 0;
    curl_easy_getinfo(t.curl.get(), CURLINFO_CONNECT_TIME, &connected);
    if (connected <= 0) {
      return std::unexpected(Failure{prefix + fill("could not connect within {} s", kConnectLimit.count()), true});
    }
    return std::unexpected(Failure{prefix + fill("the service did not answer within {} s", kTotalLimit.count()), true});
  }
  // Prefers the detailed error buffer and falls back to curl's generic text for the code.
  const std::string why = t.error[0] ? std::string(t.error) : std::string(curl_easy_strerror(rc));
  return std::unexpected(Failure{prefix + why});
}

// The client's own thread: it drives every transfer through one curl multi handle and hands
// each reply to the transfer's completion, which resumes the waiting coroutine on its
// executor. It lives until the process ends, so no completion ever outlives it.
class Transfers {
 public:
  // The thread starts only when the multi handle exists; otherwise `start` refuses every request.
  Transfers() : multi_(curl_multi_init()) {
    if (multi_ != nullptr) std::thread([this] { run(); }).detach();
  }

  // Preparation runs on the caller's thread, and a refusal is answered through `done` before
  // returning, never reaching the client thread.
  void start(Request request, Done done) {
    auto t = std::make_unique<Transfer>();
    t->request = std::move(request);
    t->done = std::move(done);
    std::optional<std::string> refused;
    if (multi_ == nullptr) refused = "could not start the HTTP client";
    if (!refused) refused = prepare(*t);
    if (refused) {
      t->done(std::unexpected(Failure{failure_prefix(t->request) + *refused}));
      return;
    }
    {
      std::lock_guard lock(mutex_);
      incoming_.push_back(std::move(t));
    }
    // Interrupts `curl_multi_poll` so the new transfer starts without waiting out kIdleWaitMs.
    curl_multi_wakeup(multi_);
  }

 private:
  // Long enough to cost nothing while idle; new transfers wake the wait at once.
  static constexpr int kIdleWaitMs = 1000;

  // Each turn adds queued transfers, advances all of them, completes the finished ones, then
  // sleeps until activity, a wakeup or one second passes.
  void run() {
    for (;;) {
      take_incoming();
      int running = 0;
      curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        complete(msg->easy_handle, msg->data.result);
      }
      curl_multi_poll(multi_, nullptr, 0, kIdleWaitMs, nullptr);
    }
  }

  // Swapping under the lock keeps the mutex held only briefly; handles are added and failures
  // answered after it is released.
  void take_incoming() {
    std::deque<std::unique_ptr<Transfer>> batch;
    {
      std::lock_guard lock(mutex_);
      batch.swap(incoming_);
    }
    for (auto& t : batch) {
      CURL* easy = t->curl.get();
      if (curl_multi_add_handle(multi_, easy) != CURLM_OK) {
        t->done(std::unexpected(Failure{failure_prefix(t->request) + "could not start the HTTP client"}));
        continue;
      }
      active_.push_back(std::move(t));
    }
  }

  void complete(CURL* easy, CURLcode rc) {
    // The handle leaves the multi before its Transfer, and with it the easy handle, is destroyed.
    curl_multi_remove_handle(multi_, easy);
    for (auto it = active_.begin(); it != active_.end(); ++it) {
      if ((*it)->curl.get() != easy) continue;
      std::unique_ptr<Transfer> t = std::move(*it);
      active_.erase(it);
      Reply reply = finish(*t, rc);
      t->done(std::move(reply));
      return;
    }
  }

  CURLM* multi_;
  std::mutex mutex_;
  std::deque<std::unique_ptr<Transfer>> incoming_;
  std::vector<std::unique_ptr<Transfer>> active_;  // touched by the client's thread only
};

// Built on first use, which also starts the client thread.
Transfers& transfers() {
  // Never destroyed: its thread may still be waiting on a transfer when the process exits.
  static Transfers* client = new Transfers();
  return *client;
}

}  // namespace

// `async_initiate` suspends the coroutine; the work guard keeps its executor alive until the reply
// arrives, and the reply is posted there so the coroutine resumes on its executor rather than on
// the client thread.
asio::awaitable<Reply> send(Request request) {
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Reply)>(
      [](auto handler, Request request) {
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        transfers().start(std::move(request),
                          [handler = std::move(handler), work = std::move(work)](Reply reply) mutable {
                            auto executor = work.get_executor();
                            asio::post(executor, [handler = std::move(handler), reply = std::move(reply)]() mutable {
                              std::move(handler)(std::move(reply));
                            });
                          });
      },
      asio::use_awaitable, std::move(request));
}

// Tab and every byte below 0x20, plus DEL, count; bytes from 0x80 upward pass, so UTF-8 text is
// allowed.
bool has_control_characters(std::string_view text) {
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// Each non-empty secret is replaced everywhere in turn: redact("k=abc abc", {"abc"}) gives
// "k=[redacted] [redacted]".
std::string redact(std::string text, std::initializer_list<std::string_view> secrets) {
  static constexpr std::string_view kMark = "[redacted]";
  for (const auto secret : secrets) {
    if (secret.empty()) continue;
    // The search resumes just past the inserted mark, so a secret that occurs inside "[redacted]"
    // cannot match the mark again.
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + kMark.size())) {
      text.replace(at, secret.size(), kMark);
    }
  }
  return text;
}

std::string cap_text(std::string text, std::size_t limit) {
  if (text.size() <= limit) return text;
  // Cut to the prefix `complete_utf8_prefix` gives for the first `limit` bytes, then "…" is
  // appended, so the result can exceed `limit` by the ellipsis's bytes.
  text.resize(complete_utf8_prefix(std::string_view(text).substr(0, limit)));
  return text + "…";
}

// Codes absent from the switch give "<unknown status code>".
std::string reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}

// 404 gives "404 Not Found"; 299 gives "299 <unknown status code>".
std::string status_text(long status) { return fill("{} {}", status, reason_phrase(status)); }

std::string trim_trailing_slashes(std::string base) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

// Letters, digits and "*-._" are kept, a space becomes '+', and every other byte becomes %XX in
// upper-case hex: "a b&c" gives "a+b%26c".
std::string form_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Three output bytes per input byte is the most any byte takes.
  out.reserve(text.size() * 3);
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Reverses form_encode: '+' becomes a space and %XX becomes its byte, in either hex case.
std::string form_decode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace tandrel::http
