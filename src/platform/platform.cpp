// What every front shares of `Platform`: terminal output as an ordinary event.
#include "platform/platform.h"

namespace tandrel {

void Platform::emit_terminal_output(const std::string& pane_id, std::uint64_t process_id, std::string data) {
  OrderedJson payload = OrderedJson::object();
  payload["paneId"] = pane_id;
  payload["data"] = std::move(data);
  payload["processId"] = process_id;
  emit("terminal-output", payload);
}

}  // namespace tandrel
