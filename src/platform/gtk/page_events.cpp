/*
 * Queues a page's pending events in order. `queue_page_event` joins terminal output onto the same
 * process's output already waiting, when only other panes' output lies after it. `QuietPanes`
 * holds hidden panes' output, one entry per pane, and lets it into the same deque through
 * `queue_page_event` so those ordering rules still apply. `append_frame` writes each event as a
 * 16-byte little-endian header followed by its name and body.
 */
#include "platform/gtk/page_events.h"

#include <string_view>

namespace tandrel::gtk {

void queue_page_event(std::deque<PageEvent>& waiting, PageEvent event) {
  if (auto* output = std::get_if<OutputEvent>(&event)) {
    // Walks back from the newest entry, so only output queued after the last non-output event can
    // be joined.
    for (auto it = waiting.rbegin(); it != waiting.rend(); ++it) {
      auto* earlier = std::get_if<OutputEvent>(&*it);
      if (earlier == nullptr) break;  // output never passes another event
      if (earlier->pane_id != output->pane_id) continue;
      if (earlier->process_id == output->process_id &&
          earlier->data.size() + output->data.size() <= kMaxGatheredOutputBytes) {
        earlier->data += output->data;
        return;
      }
      // Same pane but another process, or the joined text would exceed the limit: appending keeps
      // this pane's output in order.
      break;
    }
  }
  waiting.push_back(std::move(event));
}

void QuietPanes::set_quiet(std::set<std::string, std::less<>> panes, std::deque<PageEvent>& waiting) {
  std::vector<std::string> shown;
  // Collected first because `release` erases from `held_`, which would invalidate this loop.
  for (const auto& [pane_id, held] : held_) {
    if (!panes.contains(pane_id)) shown.push_back(pane_id);
  }
  for (const auto& pane_id : shown) release(pane_id, waiting);
  quiet_ = std::move(panes);
}

bool QuietPanes::hold(PageEvent& event, std::deque<PageEvent>& waiting) {
  auto* output = std::get_if<OutputEvent>(&event);
  if (output == nullptr) {
    release_all(waiting);
    return false;
  }
  if (!quiet_.contains(output->pane_id)) return false;
  auto it = held_.find(output->pane_id);
  // A new process in the pane sends the old process's text ahead, so two processes' output is
  // never joined.
  if (it != held_.end() && it->second.process_id != output->process_id) {
    release(output->pane_id, waiting);
    it = held_.end();
  }
  if (it == held_.end()) {
    it = held_.emplace(output->pane_id, std::move(*output)).first;
  } else {
    it->second.data += output->data;
  }
  // For example, 60 KiB held plus 8 KiB arriving makes 68 KiB, at least 64 KiB, so all 68 KiB goes
  // at once.
  if (it->second.data.size() >= kQuietOutputMaxBytes) release(it->first, waiting);
  return true;
}

void QuietPanes::release(std::string_view pane_id, std::deque<PageEvent>& waiting) {
  auto it = held_.find(pane_id);
  if (it == held_.end()) return;
  queue_page_event(waiting, std::move(it->second));
  held_.erase(it);
}

void QuietPanes::release_all(std::deque<PageEvent>& waiting) {
  for (auto& [pane_id, held] : held_) queue_page_event(waiting, std::move(held));
  held_.clear();
}

void QuietPanes::clear() {
  quiet_.clear();
  // Held output is dropped here, not queued.
  held_.clear();
}

namespace {

void append_little_endian(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

void append_frame_of(std::string& out, FrameKind kind, std::string_view name, std::string_view body,
                     std::uint64_t process_id) {
  // Cut to 65535 bytes so the length fits its 16-bit field.
  name = name.substr(0, 0xFFFF);
  out.reserve(out.size() + kFrameHeaderBytes + name.size() + body.size());
  out.push_back(static_cast<char>(kind));
  // Header: 1 + 1 + 2 + 4 + 8 bytes, matching kFrameHeaderBytes.
  out.push_back('\0');
  append_little_endian(out, name.size(), 2);
  append_little_endian(out, body.size(), 4);
  append_little_endian(out, process_id, 8);
  out.append(name);
  out.append(body);
}

}  // namespace

void append_frame(std::string& out, const PageEvent& event) {
  if (const auto* output = std::get_if<OutputEvent>(&event)) {
    append_frame_of(out, FrameKind::Output, output->pane_id, output->data, output->process_id);
  } else {
    const auto& named = std::get<NamedEvent>(event);
    append_frame_of(out, FrameKind::Event, named.name, named.payload_json, 0);
  }
}

void append_hello_frame(std::string& out) { append_frame_of(out, FrameKind::Hello, {}, {}, 0); }

}  // namespace tandrel::gtk
