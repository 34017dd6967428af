// Plain-text clipboard commands. The platform owns the clipboard's thread: the GTK shell runs
// the work on its main loop and waits, the host keeps the text in memory.
#include "clipboard/commands.h"
#include "platform/platform.h"

namespace tandrel::clipboard {

CommandResult read_clipboard_text(const CommandContext& ctx, const Json&) {
  auto text = ctx.app.read_clipboard_text();
  if (!text) return fail(std::move(text.error()));
  return OrderedJson(std::move(*text));
}

CommandResult write_clipboard_text(const CommandContext& ctx, const Json& args) {
  auto written = ctx.app.write_clipboard_text(args.at("text").get<std::string>());
  if (!written) return fail(std::move(written.error()));
  return OrderedJson(nullptr);
}

}  // namespace tandrel::clipboard
