// A small HTTP client over libcurl for the maker's service: one request, the whole reply.
// Transfers run on the client's own thread (curl multi), so a coroutine awaiting a reply holds
// no worker of the shared pool however long the service takes. Every request has a connect
// limit, a total limit and a cap on the reply body. TLS peers are verified; headers marked
// sensitive never reach any diagnostic output.
#pragma once

#include "lib/awaitable.h"
#include <chrono>
#include <cstddef>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.h"

namespace tandrel::http {

// A reachable service accepts a connection within a few seconds; past this the network or the
// address is dead, and waiting longer only keeps the user looking at a spinner.
inline constexpr auto kConnectLimit = std::chrono::seconds(10);
// Every call to the service is small (an account record, one outbox row and its changes);
// a reply that has not ended by then comes from a stalled service, not a slow link.
inline constexpr auto kTotalLimit = std::chrono::seconds(30);
// Far above any account record or sync reply; a body beyond this is a fault of the service or
// something in between, and is not kept in memory.
inline constexpr std::size_t kReplyBodyLimit = 8 * 1024 * 1024;

struct Header {
  std::string name;
  std::string value;
  bool sensitive = false;  // credentials: never logged or shown
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  std::optional<std::string> body;  // sent with the JSON content type
};

struct Response {
  long status = 0;
  std::string body;
  bool success() const { return status >= 200 && status <= 299; }
};

// Why a request got no reply: the client's error text ("error sending request for url (...):
// ..."), and whether a time limit ended it.
struct Failure {
  std::string message;
  bool timed_out = false;
};

using Reply = std::expected<Response, Failure>;

// Sends the request and resumes the awaiting coroutine on its own executor when the transfer
// ends. Fails when it cannot be sent, no reply arrives within the limits, or the reply body is
// larger than the cap. A header value holding a control character is refused before anything
// is sent: it would end the header line early and start another.
asio::awaitable<Reply> send(Request request);

// True when the text holds a C0 control character or DEL: such a text cannot travel inside a
// header value, and a key or session id holding one is no key at all.
bool has_control_characters(std::string_view text);

// Replaces every occurrence of each non-empty secret with "[redacted]", so a service or proxy
// that echoes a credential never gets it into a stored, returned or shown text.
std::string redact(std::string text, std::initializer_list<std::string_view> secrets);

// At most `limit` bytes of UTF-8 text, cut at a character boundary, with "…" when cut.
std::string cap_text(std::string text, std::size_t limit);

// The standard reason phrase of a status code, or "<unknown status code>".
std::string reason_phrase(long status);

// "{status} {reason}", as status lines show it.
std::string status_text(long status);

// Removes every trailing "/" from a base address.
std::string trim_trailing_slashes(std::string base);

// application/x-www-form-urlencoded: ' ' becomes '+', everything but ASCII letters, digits and
// "*-._" becomes %XX.
std::string form_encode(std::string_view text);
// The reverse; the bytes come back as they were (not checked for UTF-8).
std::string form_decode(std::string_view text);

}  // namespace tandrel::http
