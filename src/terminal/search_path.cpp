/*
 * Looks a program name up along a colon-separated search path and returns the first candidate that
 * is an executable regular file; PATH is read separately, so callers can choose a fallback.
 */
#include "terminal/search_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace tandrel::terminal {

namespace {
bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}
}  // namespace

std::optional<std::string> find_program(std::string_view name, std::string_view search_path, const std::string& base) {
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  std::size_t start = 0;
  for (;;) {
    const std::size_t colon = search_path.find(':', start);
    // With no colon left, the entry runs to the end of the text, so the last entry is tried too.
    const std::string_view entry =
        search_path.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
    if (entry.find('\0') == std::string_view::npos) {
      std::string candidate = entry.empty() ? std::string(name) : std::string(entry) + "/" + std::string(name);
      // Example: entries "bin::/usr/bin", name "ls" and base "/home" try /home/bin/ls, /home/ls,
      // then /usr/bin/ls.
      if (!base.empty() && candidate.front() != '/') candidate = base + "/" + candidate;
      if (is_executable_file(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    start = colon + 1;
  }
}

std::optional<std::string> environment_search_path() {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  return std::string(path);
}

}  // namespace tandrel::terminal
