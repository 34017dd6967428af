#include "terminal/manager.h"

#include <atomic>

namespace tandrel {

namespace terminal {

namespace {
// Only uniqueness matters, so relaxed ordering is enough.
std::atomic<std::uint64_t> next_process_id{1};
}  // namespace

std::uint64_t take_process_id() { return next_process_id.fetch_add(1, std::memory_order_relaxed); }

}  // namespace terminal

TerminalManager::TerminalManager() : state_(std::make_shared<State>()) {}

TerminalManager::Record TerminalManager::find(std::string_view pane_id) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->panes.find(std::string(pane_id));
  return it == state_->panes.end() ? nullptr : it->second;
}

TerminalManager::Record TerminalManager::take(std::string_view pane_id) {
  std::lock_guard lock(state_->mutex);
  auto it = state_->panes.find(std::string(pane_id));
  if (it == state_->panes.end()) return nullptr;
  Record taken = std::move(it->second);
  state_->panes.erase(it);
  return taken;
}

TerminalManager::Record TerminalManager::insert(const std::string& pane_id, Record record) {
  std::lock_guard lock(state_->mutex);
  Record& slot = state_->panes[pane_id];
  std::swap(slot, record);
  return record;
}

TerminalManager::Record TerminalManager::take_if_current(std::string_view pane_id, std::uint64_t process_id) {
  std::lock_guard lock(state_->mutex);
  auto it = state_->panes.find(std::string(pane_id));
  if (it == state_->panes.end() || it->second->process_id() != process_id) return nullptr;
  Record taken = std::move(it->second);
  state_->panes.erase(it);
  return taken;
}

TerminalManager::Record TerminalManager::find_process(std::uint64_t process_id) const {
  std::lock_guard lock(state_->mutex);
  for (const auto& [pane, record] : state_->panes) {
    if (record->process_id() == process_id) return record;
  }
  return nullptr;
}

void TerminalManager::forgive_output() const {
  std::lock_guard lock(state_->mutex);
  for (const auto& [pane, record] : state_->panes) record->output_flow()->forgive();
}

std::vector<std::pair<std::string, std::string>> TerminalManager::cwds() const {
  std::lock_guard lock(state_->mutex);
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(state_->panes.size());
  for (const auto& [pane, record] : state_->panes) out.emplace_back(pane, record->cwd());
  return out;
}

}  // namespace tandrel
