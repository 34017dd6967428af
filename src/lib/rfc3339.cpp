/*
 * Turns an instant into UTC RFC 3339 text: it splits the instant into whole seconds and a
 * nanosecond fraction, formats the seconds with gmtime_r, and adds the fraction only when it is
 * not zero.
 */
#include "lib/rfc3339.h"

#include <cstdint>
#include <cstdio>
#include <ctime>

namespace tandrel {

std::string rfc3339_text(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto nanos = duration_cast<nanoseconds>(when.time_since_epoch()).count();
  std::int64_t seconds = nanos / 1'000'000'000;
  std::int64_t fraction = nanos % 1'000'000'000;
  // Division truncates toward zero, so an instant before the epoch leaves a negative remainder.
  // For example, -1.5 s gives -1 and -500000000; borrowing a second makes it -2 and 500000000,
  // which keeps the fraction in [0, 1e9).
  if (fraction < 0) {
    fraction += 1'000'000'000;
    --seconds;
  }
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char out[64];
  int n = std::snprintf(out, sizeof out, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                        tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  // As few digits as represent the fraction exactly, in steps of three.
  if (fraction != 0) {
    // A fraction of 120000000 gives ".120", while 120500 gives ".000120500".
    if (fraction % 1'000'000 == 0) {
      n += std::snprintf(out + n, sizeof out - n, ".%03lld", static_cast<long long>(fraction / 1'000'000));
    } else if (fraction % 1'000 == 0) {
      n += std::snprintf(out + n, sizeof out - n, ".%06lld", static_cast<long long>(fraction / 1'000));
    } else {
      n += std::snprintf(out + n, sizeof out - n, ".%09lld", static_cast<long long>(fraction));
    }
  }
  std::snprintf(out + n, sizeof out - n, "+00:00");
  return out;
}

}  // namespace tandrel
