#include "db/checked_settings.h"

namespace tandrel::db {

void CheckedSettings::remember(std::string_view key, std::string text) {
  std::lock_guard lock(mutex_);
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

}  // namespace tandrel::db
