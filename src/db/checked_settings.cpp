/*
 * Keeps one checked text per key behind a single mutex, so all three methods can be called from
 * several threads. remember replaces a key's earlier text, and holds needs an exact match.
 */
#include "db/checked_settings.h"

namespace tandrel::db {

void CheckedSettings::remember(std::string_view key, std::string text) {
  std::lock_guard lock(mutex_);
  // The transparent std::less<> lets a string_view look up the map without building a string.
  auto it = texts_.find(key);
  if (it == texts_.end()) {
    texts_.emplace(std::string(key), std::move(text));
  } else {
    it->second = std::move(text);
  }
}

bool CheckedSettings::holds(std::string_view key, std::string_view text) const {
  std::lock_guard lock(mutex_);
  auto it = texts_.find(key);
  return it != texts_.end() && it->second == text;
}

std::size_t CheckedSettings::total_size() const {
  std::lock_guard lock(mutex_);
  std::size_t total = 0;
  for (const auto& [key, text] : texts_) total += key.size() + text.size();
  return total;
}

}  // namespace tandrel::db
