#include "platform/gtk/gtk_shell.h"

#include <gtk/gtk.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "lib/environment.h"
#include "lib/fill.h"
#include "lib/identity.h"
#include "lib/json_text.h"
#include "lib/utf8.h"
#include "platform/gtk/main_thread.h"

namespace tandrel {

namespace {

constexpr const char* kClipboardEmpty =
    "The clipboard contents were not available in the requested format or the clipboard is empty.";

GtkClipboard* system_clipboard() { return gtk_clipboard_get(GDK_SELECTION_CLIPBOARD); }

GdkAtom utf8_string() { return gdk_atom_intern_static_string("UTF8_STRING"); }
GdkAtom plain_utf8() { return gdk_atom_intern_static_string("text/plain;charset=utf-8"); }

// Hands the text to whoever asks for the clipboard while this process owns it. The UTF-8 targets
// get the bytes as they are: GTK's text conversion would turn line ends into CRLF for
// text/plain, and the text must come back with the line ends it was written with.
void provide_clipboard_text(GtkClipboard*, GtkSelectionData* selection, guint, gpointer owned) {
  const auto* text = static_cast<const std::string*>(owned);
  const GdkAtom target = gtk_selection_data_get_target(selection);
  if (target == utf8_string() || target == plain_utf8()) {
    gtk_selection_data_set(selection, target, 8, reinterpret_cast<const guchar*>(text->data()),
                           static_cast<gint>(text->size()));
  } else {
    gtk_selection_data_set_text(selection, text->data(), static_cast<gint>(text->size()));
  }
}

void release_clipboard_text(GtkClipboard*, gpointer owned) { delete static_cast<std::string*>(owned); }

}  // namespace

GtkShell::GtkShell(int argc, char** argv) : argc_(argc), argv_(argv) {}

GtkShell::~GtkShell() = default;

void GtkShell::emit(std::string_view event, const OrderedJson& payload) {
  gtk::post_to_main([this, name = std::string(event), text = to_json_text(payload)] {
    if (desktop_) desktop_->emit(name, text);
  });
}

void GtkShell::emit_terminal_output(const std::string& pane_id, std::uint64_t process_id, std::string data) {
  // The page reads the text as bytes from its event stream; what a page without one gets as a
  // string argument is checked on the way there (bridge.h, fits_string_argument).
  gtk::post_to_main([this, pane_id, process_id, data = std::move(data)]() mutable {
    if (desktop_) desktop_->emit_terminal_output(std::move(pane_id), process_id, std::move(data));
  });
}

Result<std::string> GtkShell::read_clipboard_text() {
  return gtk::run_on_main([]() -> Result<std::string> {
    // The UTF-8 target first, byte for byte; then GTK's conversions for other owners' types.
    if (GtkSelectionData* data = gtk_clipboard_wait_for_contents(system_clipboard(), utf8_string())) {
      const gint length = gtk_selection_data_get_length(data);
      const guchar* bytes = gtk_selection_data_get_data(data);
      std::optional<std::string> out;
      if (length >= 0 && (bytes || length == 0)) out = std::string(reinterpret_cast<const char*>(bytes), length);
      gtk_selection_data_free(data);
      if (out && is_valid_utf8(*out)) return *out;
    }
    gchar* text = gtk_clipboard_wait_for_text(system_clipboard());
    if (text == nullptr) return fail(kClipboardEmpty);
    std::string out(text);
    g_free(text);
    return out;
  });
}

Status GtkShell::write_clipboard_text(const std::string& text) {
  return gtk::run_on_main([&text]() -> Status {
    GtkTargetList* list = gtk_target_list_new(nullptr, 0);
    gtk_target_list_add_text_targets(list, 0);
    gint count = 0;
    GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &count);
    gtk_target_list_unref(list);
    auto* owned = new std::string(text);
    const gboolean taken = gtk_clipboard_set_with_data(system_clipboard(), targets, static_cast<guint>(count),
                                                       provide_clipboard_text, release_clipboard_text, owned);
    gtk_target_table_free(targets, count);
    if (!taken) {
      delete owned;
      return fail("Unknown error while interacting with the clipboard: gtk_clipboard_set_with_data returned false");
    }
    gtk_clipboard_set_can_store(system_clipboard(), nullptr, 0);
    return {};
  });
}

Result<std::optional<std::string>> GtkShell::pick_directory() { return pick_directory_in({}); }

Result<std::optional<std::string>> GtkShell::pick_directory_in(const std::filesystem::path& start) {
  return gtk::run_on_main([this, start]() -> Result<std::optional<std::string>> {
    GtkWindow* parent = desktop_ ? desktop_->window(gtk::kMainLabel) : nullptr;
    // No title, no filters. It starts in a real folder: GTK's own start is the "Recent" view,
    // where Open stays disabled and a typed path has no folder to resolve against.
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new(nullptr, parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    if (!start.empty()) gtk_file_chooser_set_current_folder(chooser, start.c_str());
    const gint response = gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog));
    Result<std::optional<std::string>> out = std::optional<std::string>{};
    if (response == GTK_RESPONSE_ACCEPT) {
      // Open with no entry selected (a folder typed and entered, or just shown) means the
      // folder the dialog is in.
      GFile* file = gtk_file_chooser_get_file(chooser);
      if (!file) file = gtk_file_chooser_get_current_folder_file(chooser);
      if (file) {
        gchar* path = g_file_get_path(file);
        if (path) {
          out = std::optional<std::string>{to_valid_utf8(path)};
        } else {
          gchar* uri = g_file_get_uri(file);
          out = fail(fill("The chosen folder {} is not a local path", to_valid_utf8(uri ? uri : "")));
          g_free(uri);
        }
        g_free(path);
        g_object_unref(file);
      }
    }
    g_object_unref(dialog);
    return out;
  });
}

Status GtkShell::open_url(const std::string& url) {
  // The address is one argument of xdg-open; no shell reads it.
  gchar* argv[] = {const_cast<gchar*>("xdg-open"), const_cast<gchar*>(url.c_str()), nullptr};
  GError* error = nullptr;
  const auto flags = static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDIN_FROM_DEV_NULL |
                                              G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL);
  std::vector<std::string> env = environment::inherited();
  std::vector<gchar*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  if (!g_spawn_async(nullptr, argv, envp.data(), flags, nullptr, nullptr, nullptr, &error)) {
    std::string message = error ? error->message : "xdg-open could not be started";
    if (error) g_error_free(error);
    return fail(std::move(message));
  }
  return {};
}

std::filesystem::path GtkShell::local_data_dir() const { return default_local_data_dir(); }

std::filesystem::path GtkShell::resource_dir() const { return executable_dir(); }

void GtkShell::build_context() { context_ = gtk::build_desktop_context(); }

void GtkShell::open_windows(App& app) {
  // The identity desktops match windows and launchers by (WM_CLASS, shown name).
  g_set_prgname(kAppIdentifier);
  g_set_application_name(kProductName);
  if (!gtk_init_check(&argc_, &argv_)) throw std::runtime_error("cannot open the display");
  gtk::main_thread_id() = std::this_thread::get_id();
  if (!context_) context_ = gtk::build_desktop_context();
  desktop_ = std::make_unique<gtk::Desktop>(app, std::move(*context_));
  context_.reset();
  desktop_->open_windows();
  if (GtkWindow* main = desktop_->window(gtk::kMainLabel)) {
    window_state_.emplace(main, local_data_dir() / gtk::kWindowStateFile);
  }
  quit_signals_.emplace([this] {
    if (desktop_) desktop_->quit();
  });
  door_.emplace(local_data_dir(), [this] {
    if (GtkWindow* main = desktop_ ? desktop_->window(gtk::kMainLabel) : nullptr) gtk_window_present(main);
  });
}

int GtkShell::run_event_loop(App& app) {
  open_windows(app);
  app.setup();
  gtk_main();
  if (window_state_) window_state_->flush();
  door_.reset();
  return 0;
}

}  // namespace tandrel
