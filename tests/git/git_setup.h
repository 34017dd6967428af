// Git for a test's own set-up of its repositories (not through the code under test).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "lib/process.h"

namespace tandrel::git::test_setup {

// Runs git in `folder` as a fixed user with signing off; its standard output.
inline std::string git(const std::filesystem::path& folder, std::vector<std::string> args) {
  std::vector<std::string> argv = {"-c", "user.name=Test", "-c", "user.email=test@example.com",
                                   "-c", "init.defaultBranch=main", "-c", "commit.gpgSign=false"};
  argv.insert(argv.end(), args.begin(), args.end());
  process::RunOptions options;
  options.cwd = folder;
  auto r = process::run_process("git", argv, options);
  EXPECT_TRUE(r && r->success()) << (r ? r->err : r.error());
  return r ? r->out : std::string();
}

}  // namespace tandrel::git::test_setup
