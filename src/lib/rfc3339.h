// Times written by the native side: UTC RFC 3339 text with the offset +00:00 and a fraction of
// 3, 6 or 9 digits only when the instant is not a whole second, so that text order is time
// order: "2026-01-02T03:04:05+00:00", "2026-01-02T03:04:05.120+00:00".
#pragma once

#include <chrono>
#include <string>

namespace tandrel {

std::string rfc3339_text(std::chrono::system_clock::time_point when);
inline std::string rfc3339_now() { return rfc3339_text(std::chrono::system_clock::now()); }

}  // namespace tandrel
