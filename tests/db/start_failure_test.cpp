// A database that cannot be opened, and writes past the process's file-size limit, through the
// headless host: each is answered with its own error and the host goes on.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "db_test_support.h"
#include "support/host_client.h"
#include "support/temp_dir.h"

namespace tandrel::test {
namespace {

namespace fs = std::filesystem;

// A host started through a shell script, for the limits and redirections a test needs: the
// script's lines run before the host replaces the shell, and its errors go to `stderr_file`.
fs::path host_script(const TempDir& tmp, const std::string& before) {
  const auto script = tmp.write("start-host.sh", "#!/bin/bash\n" + before + "\nexec '" + std::string(TANDREL_HOST_PATH) +
                                                     "' 2>>'" + (tmp.path() / "host-stderr.txt").string() + "'\n");
  ::chmod(script.c_str(), 0700);
  return script;
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

TEST(DatabaseStartFailure, ADamagedFileIsAnsweredWithTheFailureAndSaidOnce) {
  struct Case {
    std::string name;
    std::function<std::string()> content;  // the bytes of tandrel.sqlite
  };
  const std::vector<Case> cases{
      {"random bytes",
       [] {
         std::string bytes(64 * 1024, '\0');
         std::uint32_t x = 12345;
         for (auto& b : bytes) b = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
         return bytes;
       }},
      {"a header cut short", [] { return std::string("SQLite format 3\0\x10\x00", 18); }},
      {"text", [] { return std::string("this is not a database at all\n"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    tmp.write("data/dev.tandrel.app/tandrel.sqlite", c.content());
    HostClient host({{"XDG_DATA_HOME", (tmp.path() / "data").string()}}, host_script(tmp, "").string());
    auto first = host.call_until_ready("get_settings");
    ASSERT_FALSE(first.ok);
    EXPECT_TRUE(first.error.starts_with("Database failed to open: ")) << first.error;
    EXPECT_EQ(first.error.find("still initializing"), std::string::npos);
    // Every database command keeps the same answer, and the rest of the host works.
    EXPECT_EQ(host.call("get_settings").error, first.error);
    EXPECT_EQ(host.call("update_settings", {{"key", "k"}, {"value", 1}}).error, first.error);
    EXPECT_EQ(host.call("create_task", {{"payload", {{"id", "t"}}}}).error, first.error);
    EXPECT_TRUE(host.call("write_clipboard_text", {{"text", "x"}}).ok);
    EXPECT_EQ(host.close_and_wait(), 0);
    const std::string logged = read_text(tmp.path() / "host-stderr.txt");
    EXPECT_EQ(count_of(logged, first.error), 1u) << logged;
  }
}

TEST(FileSizeLimit, AWritePastTheLimitFailsWithItsErrorAndTheHostGoesOn) {
  TempDir tmp;
  // 2 MiB in bash's 1 KiB blocks: room for the schema, not for a 4 MiB value.
  HostClient host({{"XDG_DATA_HOME", tmp.path().string()}}, host_script(tmp, "ulimit -f 2048").string());
  ASSERT_TRUE(host.call_until_ready("get_settings").ok);
  auto big = host.call("update_settings", {{"key", "workspaceState"}, {"value", std::string(4 << 20, 'w')}});
  EXPECT_FALSE(big.ok);
  EXPECT_FALSE(big.error.empty());
  auto small = host.call("update_settings", {{"key", "theme"}, {"value", "dark"}});
  EXPECT_TRUE(small.ok) << small.error;
  auto all = host.call("get_settings");
  ASSERT_TRUE(all.ok) << all.error;
  EXPECT_EQ(all.value, (Json{{"theme", "dark"}}));
}

}  // namespace
}  // namespace tandrel::test
