// One-shot voice input.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "lib/result.h"

namespace tandrel::speech {

inline constexpr const char* kNoRecognizer =
    "Desktop voice input currently uses Windows built-in speech recognition.";

// The timeout the recognizer receives: the request's value clamped to 3..30, else 12.
std::uint64_t effective_timeout_seconds(std::optional<std::uint64_t> requested);

// The platform's recognizer. This system has none: it fails at once.
Result<std::string> speech_to_text_once_inner(const std::optional<std::string>& lang, std::uint64_t timeout_seconds);

}  // namespace tandrel::speech
