// Closing the main window with text the user typed and has not saved (an open file, a memory
// note) asks first, as desktop editors do: save, close without saving, or cancel. The page
// keeps the list of what is unsaved and does the saving; this side asks the question.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <optional>
#include <string_view>

namespace tandrel::gtk {

enum class UnsavedAnswer { Save, Discard, Cancel };

// Answers the question without showing it (tests, scripted runs): "save", "discard" or "cancel".
inline constexpr const char* kUnsavedAnswerVariable = "TANDREL_UNSAVED_TEXT_ANSWER";

std::optional<UnsavedAnswer> unsaved_answer_named(std::string_view name);

// Asks the page of `view` what is unsaved and, when something is, the user (over `parent`).
// `close` runs unless the user cancels or the save fails; `done` runs in every case, after.
void close_after_asking(WebKitWebView* view, GtkWindow* parent, std::function<void()> close,
                        std::function<void()> done);

}  // namespace tandrel::gtk
