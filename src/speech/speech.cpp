/*
 * Handles the one-shot speech command. It reads the optional timeoutSeconds and lang arguments,
 * clamps the timeout, and runs the recognizer through the runtime's blocking runner. It returns
 * the heard text as a JSON string, or the recognizer's error; here the recognizer always fails
 * with kNoRecognizer.
 */
#include <algorithm>

#include "lib/runtime.h"
#include "speech/commands.h"
#include "speech/speech.h"

namespace tandrel::speech {

std::uint64_t effective_timeout_seconds(std::optional<std::uint64_t> requested) {
  if (!requested) return 12;
  // For example, 5 stays 5, 1 becomes 3 and 60 becomes 30.
  return std::clamp<std::uint64_t>(*requested, 3, 30);
}

Result<std::string> speech_to_text_once_inner(const std::optional<std::string>&, std::uint64_t) {
  return fail(kNoRecognizer);
}

CommandResult speech_to_text_once(const CommandContext& ctx, const Json& args) {
  std::optional<std::uint64_t> requested;
  if (args.contains("timeoutSeconds")) requested = args["timeoutSeconds"].get<std::uint64_t>();
  std::optional<std::string> lang;
  if (args.contains("lang")) lang = args["lang"].get<std::string>();
  const auto timeout = effective_timeout_seconds(requested);
  auto heard = ctx.runtime.run_blocking([&] { return speech_to_text_once_inner(lang, timeout); });
  if (!heard) return fail(std::move(heard.error()));
  return OrderedJson(std::move(*heard));
}

}  // namespace tandrel::speech
