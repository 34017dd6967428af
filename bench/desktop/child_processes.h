// The processes a benchmark started, as /proc lists them: WebKit's web processes, the X server.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace tandrel::bench {

struct ChildProcess {
  int pid = 0;
  std::string name;
  long rss_kib = 0;  // resident memory
};

// The processes whose parent is `parent`, by process id.
inline std::vector<ChildProcess> children_of(int parent) {
  std::vector<ChildProcess> out;
  DIR* proc = opendir("/proc");
  if (!proc) return out;
  while (dirent* entry = readdir(proc)) {
    const int pid = std::atoi(entry->d_name);
    if (pid <= 0) continue;
    std::ifstream status(std::string("/proc/") + entry->d_name + "/status");
    std::string line;
    ChildProcess child;
    child.pid = pid;
    int ppid = 0;
    while (std::getline(status, line)) {
      if (line.starts_with("Name:")) child.name = line.substr(6);
      if (line.starts_with("PPid:")) ppid = std::atoi(line.c_str() + 5);
      if (line.starts_with("VmRSS:")) child.rss_kib = std::atol(line.c_str() + 6);
    }
    if (ppid == parent) out.push_back(std::move(child));
  }
  closedir(proc);
  std::sort(out.begin(), out.end(), [](const ChildProcess& a, const ChildProcess& b) { return a.pid < b.pid; });
  return out;
}

// The web processes WebKit started for this process.
inline std::vector<ChildProcess> web_processes() {
  std::vector<ChildProcess> web;
  for (auto& child : children_of(getpid())) {
    if (child.name.find("WebKitWebProces") != std::string::npos) web.push_back(std::move(child));
  }
  return web;
}

}  // namespace tandrel::bench
