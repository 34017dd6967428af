// A small HTTP client over libcurl for the maker's service: one request, the whole reply.
// TLS peers are verified; headers marked sensitive never reach any diagnostic output.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.h"

namespace tandrel::http {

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

// Sends the request. Fails only when it cannot be sent or no reply arrives, with the client's
// error text ("error sending request for url (...): ...").
Result<Response> send(const Request& request);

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
