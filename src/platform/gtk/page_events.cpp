#include "platform/gtk/page_events.h"

#include <string_view>

namespace tandrel::gtk {

void queue_page_event(std::deque<PageEvent>& waiting, PageEvent event) {
  if (auto* output = std::get_if<OutputEvent>(&event)) {
    for (auto it = waiting.rbegin(); it != waiting.rend(); ++it) {
      auto* earlier = std::get_if<OutputEvent>(&*it);
      if (earlier == nullptr) break;  // output never passes another event
      if (earlier->pane_id != output->pane_id) continue;
      if (earlier->process_id == output->process_id &&
          earlier->data.size() + output->data.size() <= kMaxGatheredOutputBytes) {
        earlier->data += output->data;
        return;
      }
      break;
    }
  }
  waiting.push_back(std::move(event));
}

namespace {

void append_little_endian(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

void append_frame_of(std::string& out, FrameKind kind, std::string_view name, std::string_view body,
                     std::uint64_t process_id) {
  name = name.substr(0, 0xFFFF);
  out.reserve(out.size() + kFrameHeaderBytes + name.size() + body.size());
  out.push_back(static_cast<char>(kind));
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
