// A platform for tests that only watch the events the core emits: no clipboard, a folder dialog
// that is always cancelled, addresses opened nowhere, and no data or resource folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/platform.h"

namespace tandrel::test {

class EventPlatform : public Platform {
 public:
  Result<std::string> read_clipboard_text() override { return fail("no clipboard"); }
  Status write_clipboard_text(const std::string&) override { return fail("no clipboard"); }
  Result<std::optional<std::string>> pick_directory() override { return std::optional<std::string>{}; }
  Status open_url(const std::string&) override { return {}; }
  std::filesystem::path local_data_dir() const override { return {}; }
  std::filesystem::path resource_dir() const override { return {}; }
};

}  // namespace tandrel::test
