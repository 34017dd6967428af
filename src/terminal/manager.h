// The terminal manager: the map from pane id to the pane's process record.
#pragma once

namespace tandrel {

class TerminalManager {
 public:
  TerminalManager() = default;
  TerminalManager(const TerminalManager&) = delete;
  TerminalManager& operator=(const TerminalManager&) = delete;
};

}  // namespace tandrel
