// Shared by the project tests: stand-in programs first on PATH that log how they were run.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace tandrel::test {

// A folder of stand-in programs. Each one appends a line to `log` beside it.
class StandIns {
 public:
  explicit StandIns(const TempDir& dir) : bin_(dir.path() / "standins") { std::filesystem::create_directories(bin_); }

  // Adds an executable shell script `name` with `body` (run by /bin/sh).
  void add(const std::string& name, const std::string& body) const {
    const auto file = bin_ / name;
    write_file(file, "#!/bin/sh\nhere=$(dirname \"$0\")\n" + body);
    chmod(file.c_str(), 0755);
  }

  // PATH with the stand-ins first, then this process's PATH.
  std::string path_value() const {
    const char* inherited = std::getenv("PATH");
    return bin_.string() + ":" + (inherited != nullptr ? inherited : "/usr/bin:/bin");
  }

  // Lines the stand-ins logged, in order.
  std::vector<std::string> log_lines() const {
    std::vector<std::string> lines;
    std::string text = read_text(bin_ / "log");
    std::size_t start = 0;
    while (start < text.size()) {
      auto nl = text.find('\n', start);
      if (nl == std::string::npos) nl = text.size();
      lines.push_back(text.substr(start, nl - start));
      start = nl + 1;
    }
    return lines;
  }

  // A file the stand-ins read to decide how to behave.
  void set_mode(const std::string& mode) const { write_file(bin_ / "mode", mode + "\n"); }

  const std::filesystem::path& dir() const { return bin_; }

  // The value of the line beginning with `key` in the stamp of the app's module store.
  static std::string stamp_line(const std::filesystem::path& store, const std::string& key) {
    const std::string text = read_text(store / "stamp");
    const auto at = text.find(key + " ");
    if (at == std::string::npos) return {};
    const auto start = at + key.size() + 1;
    return text.substr(start, text.find('\n', start) - start);
  }

  static void write_file(const std::filesystem::path& file, const std::string& content) {
    std::filesystem::create_directories(file.parent_path());
    std::FILE* f = std::fopen(file.c_str(), "wb");
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
  }

 private:
  std::filesystem::path bin_;
};

// A stand-in npm: logs its folder, arguments, PATH and whether planted npm files were there,
// waits when its mode says "slow", creates node_modules, and fails when its mode says "fail".
inline void add_stand_in_npm(const StandIns& standins) {
  standins.add("npm", R"(mode=$(cat "$here/mode" 2>/dev/null)
planted=none
[ -e .npmrc ] && planted=npmrc
[ -e npm-shrinkwrap.json ] && planted="$planted+shrinkwrap"
echo "npm cwd=$PWD args=$* planted=$planted from_source=$npm_config_build_from_source path=$PATH" >> "$here/log"
case "$mode" in slow) sleep 1 ;; esac
mkdir -p node_modules/left-behind
case "$mode" in fail) echo "resolving"; echo "network down" >&2; exit 1 ;; esac
exit 0
)");
}

}  // namespace tandrel::test
