#include "platform/gtk/page_events.h"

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

}  // namespace tandrel::gtk
