/*
 * Decides whether the window may close when the page holds unsaved text. close_after_asking puts
 * both callbacks into one Ask, which is then handed, as a unique_ptr, through each asynchronous
 * step: the page lists what is unsaved (run_in_page, then listed), the user or the answer variable
 * replies (answer), and on Save the page saves (saved). Between steps the Ask travels as a raw
 * pointer, given to WebKit or to a dialog signal, and is taken back on arrival. Whichever step
 * drops it last runs done from its destructor.
 */
#include "platform/gtk/close_guard.h"

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "lib/json_text.h"

namespace tandrel::gtk {

namespace {

// The page answers with JSON text: a list of labels of unsaved items, or [] when it has no
// __tandrelUnsavedText, which lets the window close at once.
constexpr const char* kListUnsaved =
    "return JSON.stringify(typeof window.__tandrelUnsavedText === 'function' ? window.__tandrelUnsavedText() : []);";
// The page's answer: null once everything was written, else why not.
constexpr const char* kSaveUnsaved =
    "return JSON.stringify(typeof window.__tandrelSaveUnsaved === 'function' ? await window.__tandrelSaveUnsaved() : null);";
// Shown names are cut to this many, the rest counted: a question must fit its dialog.
constexpr std::size_t kNamesShown = 5;

// One question, from the first look at the page to the answer; `done` runs when it ends.
struct Ask {
  WebKitWebView* view = nullptr;
  GtkWindow* parent = nullptr;
  std::function<void()> close;
  std::function<void()> done;
  // Because done runs here, it follows close, a cancel or a failed save alike, once the last step
  // lets the Ask go.
  ~Ask() {
    if (done) done();
  }
};

using AskPtr = std::unique_ptr<Ask>;

// Runs `body` in the page; `then` gets the string it returned (nothing on a failure).
void run_in_page(WebKitWebView* view, const char* body, AskPtr ask,
                 void (*then)(AskPtr, std::optional<std::string>)) {
  // Carries the Ask through WebKit's callback as raw data; the callback wraps it in a unique_ptr
  // again, so it is freed whatever the call's outcome.
  struct Call {
    AskPtr ask;
    void (*then)(AskPtr, std::optional<std::string>);
  };
  webkit_web_view_call_async_javascript_function(
      view, body, -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Call> call(static_cast<Call*>(data));
        GError* error = nullptr;
        std::optional<std::string> text;
        if (JSCValue* value =
                webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error)) {
          // Only a string answer is kept. A script error or a value of another type leaves text
          // empty, which listed reads as nothing unsaved and saved reads as no answer.
          if (jsc_value_is_string(value)) {
            char* s = jsc_value_to_string(value);
            if (s) text = s;
            g_free(s);
          }
          g_object_unref(value);
        }
        if (error) g_error_free(error);
        call->then(std::move(call->ask), std::move(text));
      },
      new Call{std::move(ask), then});
}

// Missing text, bad JSON or a non-array give an empty list, and non-string items are skipped:
// ["a.txt", 3, "note"] gives {"a.txt", "note"}.
std::vector<std::string> labels_of(const std::optional<std::string>& text) {
  std::vector<std::string> out;
  if (!text) return out;
  auto value = parse_json_text(*text);
  if (!value || !value->is_array()) return out;
  for (const auto& item : *value) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

void saved(AskPtr ask, std::optional<std::string> text) {
  // "null": all written. Anything else (a reason, no answer) keeps the window and its text.
  if (text && *text == "null") {
    ask->close();
    return;
  }
  // With the answer variable set, a failed save shows no dialog: the Ask is dropped, done runs,
  // and the window stays open.
  if (std::getenv(kUnsavedAnswerVariable) != nullptr) return;
  std::string reason = "The page did not answer.";
  // A JSON string from the page becomes the shown reason, so "\"Disk full\"" shows Disk full.
  if (text) {
    if (auto v = parse_json_text(*text); v && v->is_string()) reason = v->get<std::string>();
  }
  GtkWidget* dialog = gtk_message_dialog_new(ask->parent, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE,
                                             "The changes could not be saved");
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", reason.c_str());
  g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  gtk_widget_show(dialog);
}

void answer(AskPtr ask, UnsavedAnswer a) {
  switch (a) {
    case UnsavedAnswer::Save: {
      // The view is read before the call because ask is moved inside that same call.
      WebKitWebView* view = ask->view;
      run_in_page(view, kSaveUnsaved, std::move(ask), saved);
      return;
    }
    case UnsavedAnswer::Discard:
      ask->close();
      return;
    case UnsavedAnswer::Cancel:
      return;
  }
}

void listed(AskPtr ask, std::optional<std::string> text) {
  const auto labels = labels_of(text);
  if (labels.empty()) {
    ask->close();
    return;
  }
  // An unknown value counts as Cancel, so a misspelled answer keeps the window open.
  if (const char* preset = std::getenv(kUnsavedAnswerVariable)) {
    answer(std::move(ask), unsaved_answer_named(preset).value_or(UnsavedAnswer::Cancel));
    return;
  }
  std::string names;
  // With 7 labels, the first five are listed, followed by "… and 2 more".
  for (std::size_t i = 0; i < labels.size() && i < kNamesShown; ++i) names += "\n• " + labels[i];
  if (labels.size() > kNamesShown) names += "\n… and " + std::to_string(labels.size() - kNamesShown) + " more";
  GtkWidget* dialog = gtk_message_dialog_new(ask->parent, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE,
                                             "Save your changes before closing?");
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "Not saved yet:%s", names.c_str());
  gtk_dialog_add_buttons(GTK_DIALOG(dialog), "Close without saving", GTK_RESPONSE_REJECT, "Cancel",
                         GTK_RESPONSE_CANCEL, "Save", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  // Takes ownership of the Ask released below. Any response but Save or Close without saving, such
  // as dismissing the dialog, counts as Cancel.
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                     AskPtr ask(static_cast<Ask*>(data));
                     gtk_widget_destroy(GTK_WIDGET(d));
                     answer(std::move(ask), response == GTK_RESPONSE_ACCEPT   ? UnsavedAnswer::Save
                                            : response == GTK_RESPONSE_REJECT ? UnsavedAnswer::Discard
                                                                              : UnsavedAnswer::Cancel);
                   }),
                   ask.release());
  gtk_widget_show(dialog);
}

}  // namespace

std::optional<UnsavedAnswer> unsaved_answer_named(std::string_view name) {
  if (name == "save") return UnsavedAnswer::Save;
  if (name == "discard") return UnsavedAnswer::Discard;
  if (name == "cancel") return UnsavedAnswer::Cancel;
  return std::nullopt;
}

void close_after_asking(WebKitWebView* view, GtkWindow* parent, std::function<void()> close,
                        std::function<void()> done) {
  auto ask = std::make_unique<Ask>();
  ask->view = view;
  ask->parent = parent;
  ask->close = std::move(close);
  ask->done = std::move(done);
  // With no view there is no page to ask: close runs at once, and done follows as the Ask leaves
  // scope.
  if (view == nullptr) {
    ask->close();
    return;
  }
  run_in_page(view, kListUnsaved, std::move(ask), listed);
}

}  // namespace tandrel::gtk
