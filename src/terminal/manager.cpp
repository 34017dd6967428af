/*
 * Keeps the panes' record pointers in a map inside a shared State guarded by one mutex. Each
 * method holds the lock only to read or change the map, so records taken out outlive their removal
 * and slow work on them runs unlocked. Each started process gets an id from a global counter,
 * which take_if_current and find_process use to tell a pane's current child apart.
 * watch_foreground starts one detached thread that reports foreground changes while the State
 * exists.
 */
#include "terminal/manager.h"

#include <atomic>
#include <system_error>
#include <thread>

namespace tandrel {

namespace terminal {

namespace {
// Only uniqueness matters, so relaxed ordering is enough.
std::atomic<std::uint64_t> next_process_id{1};
}  // namespace

// Ids start at 1 and only grow.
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

// operator[] makes an empty slot for a new pane. After the swap the caller gets the record it
// replaced, or null.
TerminalManager::Record TerminalManager::insert(const std::string& pane_id, Record record) {
  std::lock_guard lock(state_->mutex);
  Record& slot = state_->panes[pane_id];
  std::swap(slot, record);
  return record;
}

// Removes the pane only while it still holds the process with this id, so a caller holding an
// earlier process's id cannot remove the record that insert put in its place.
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

// The map is emptied under the lock. After the lock is released, inputs are closed, then sessions
// are ended, then children are reaped, in that order.
void TerminalManager::end_every_pane() const {
  std::vector<Record> records;
  {
    std::lock_guard lock(state_->mutex);
    for (auto& [pane, record] : state_->panes) records.push_back(std::move(record));
    state_->panes.clear();
  }
  for (const auto& record : records) record->close_input();
  const auto sessions = state_->sessions.all();
  terminal::end_sessions(sessions.data(), sessions.size());
  for (const auto& record : records) record->child()->try_reap();
}

void TerminalManager::watch_foreground(Platform& app) const {
  const auto watch = state_->watch;
  if (!watch->claim_start()) return;
  // The watcher holds the map only while it looks, so a manager that goes stops it.
  std::weak_ptr<State> weak = state_;
  // Each round waits up to kForegroundSlowCheck or for a nudge, and copies the pane list under the
  // lock so foreground_change runs without it. It then reports each change and rests
  // kForegroundQuickestCheck, so output cannot drive more than one round per rest.
  auto look = [&app, weak, watch] {
    while (watch->wait(std::chrono::duration_cast<std::chrono::milliseconds>(terminal::kForegroundSlowCheck))) {
      std::vector<std::pair<std::string, Record>> panes;
      {
        auto state = weak.lock();
        if (!state) return;
        std::lock_guard lock(state->mutex);
        panes.assign(state->panes.begin(), state->panes.end());
      }
      for (const auto& [pane, record] : panes) {
        if (auto changed = record->foreground_change()) {
          try {
            app.emit("terminal-foreground", terminal::foreground_json(pane, *changed));
          } catch (...) {
            // Delivery errors are ignored, as for the other terminal events.
          }
        }
      }
      if (!watch->rest(terminal::kForegroundQuickestCheck)) return;
    }
  };
  try {
    std::thread(std::move(look)).detach();
  } catch (const std::system_error&) {
    // No thread for the watcher: get_pane_foreground still answers.
  }
}

}  // namespace tandrel
