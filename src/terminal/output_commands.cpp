// acknowledge_terminal_output: the page's word that its terminal widget consumed a process's
// output, and, once it has measured its widget, how much that parses in the time it wants on
// its way (`windowChars`). It only moves counters, so it runs on the worker pool: it must never
// wait behind a slow command of the serial strand (a git view), or a pane would stall meanwhile.
#include "terminal/commands.h"
#include "terminal/manager.h"

namespace tandrel::terminal {

CommandResult acknowledge_terminal_output(const CommandContext& ctx, const Json& args) {
  // A process that has ended or left the map has nothing waiting; where the platform counts
  // output as delivered on its own, the count is never raised and this changes nothing.
  if (auto record = ctx.manager.find_process(args["processId"].get<std::uint64_t>())) {
    if (args.contains("windowChars")) record->output_flow()->widen(args["windowChars"].get<std::uint64_t>());
    record->output_flow()->acknowledge(args["charCount"].get<std::uint64_t>());
  }
  return OrderedJson(nullptr);
}

}  // namespace tandrel::terminal
