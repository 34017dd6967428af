// Settings texts this process has checked. A stored text equal to the one remembered for its
// key is known to be JSON in its stored form within the nesting limit, so `get_settings` puts it
// into the reply as it stands instead of parsing it only to write it out again. It is only a
// shortcut: a row another program changed simply differs, and is checked afresh.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace tandrel::db {

class CheckedSettings {
 public:
  // Remembers `text` (JSON in stored form) as the checked text of `key`.
  void remember(std::string_view key, std::string text);

  // True when `text` is the text remembered for `key`.
  bool holds(std::string_view key, std::string_view text) const;

  // The size of all texts remembered: about the size of a `get_settings` reply.
  std::size_t total_size() const;

 private:
  mutable std::mutex mutex_;
  // One text per key, so this never holds more than the settings table does.
  std::map<std::string, std::string, std::less<>> texts_;
};

}  // namespace tandrel::db
