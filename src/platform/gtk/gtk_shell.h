// The desktop front: GTK windows with WebKit web views.
#pragma once

#include "lib/app.h"

namespace tandrel {

class GtkShell final : public Shell {
 public:
  GtkShell(int argc, char** argv);

  void emit(std::string_view event, const OrderedJson& payload) override;
  Result<std::string> read_clipboard_text() override;
  Status write_clipboard_text(const std::string& text) override;
  Result<std::optional<std::string>> pick_directory() override;
  Status open_url(const std::string& url) override;
  std::filesystem::path local_data_dir() const override;
  std::filesystem::path resource_dir() const override;

  void build_context() override;
  int run_event_loop(App& app) override;

 private:
  int argc_;
  char** argv_;
};

}  // namespace tandrel
