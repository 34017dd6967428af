// Helpers of the terminal tests: following one pane's events through tandrel-host, and small
// executable scripts that stand in for agent tools.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/host_client.h"
#include "support/temp_dir.h"

namespace tandrel::test {

// What one process of a pane sent, up to its final status.
struct PaneRun {
  std::vector<std::string> chunks;  // the data of each terminal-output event, in order
  std::string status;               // "exited", "failed", or "" when the deadline passed first
  Json message;                     // the final status's message
  std::string text() const {
    std::string all;
    for (const auto& c : chunks) all += c;
    return all;
  }
};

inline bool is_pane_event(const HostEvent& e, const std::string& pane, std::optional<std::uint64_t> process_id) {
  if (e.name != "terminal-output" && e.name != "terminal-status") return false;
  if (e.payload.value("paneId", std::string()) != pane) return false;
  return !process_id || e.payload.value("processId", std::uint64_t{0}) == *process_id;
}

// Waits for the pane's "running" status; its process id.
inline std::optional<std::uint64_t> wait_running(HostClient& host, const std::string& pane,
                                                 std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  auto e = host.wait_event(
      [&](const HostEvent& e) {
        return e.name == "terminal-status" && e.payload.value("paneId", std::string()) == pane &&
               e.payload.value("status", std::string()) == "running";
      },
      timeout);
  if (!e) return std::nullopt;
  return e->payload["processId"].get<std::uint64_t>();
}

// Takes the process's output events until its final status.
inline PaneRun collect_until_end(HostClient& host, const std::string& pane, std::uint64_t process_id,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  PaneRun run;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto e = host.wait_event([&](const HostEvent& e) { return is_pane_event(e, pane, process_id); }, left);
    if (!e) break;
    if (e->name == "terminal-output") {
      run.chunks.push_back(e->payload["data"].get<std::string>());
      continue;
    }
    const auto status = e->payload["status"].get<std::string>();
    if (status == "running") continue;
    run.status = status;
    run.message = Json(e->payload["message"]);
    break;
  }
  return run;
}

// Writes an executable shell script and returns its path.
inline std::string write_script(const TempDir& dir, const std::string& name, const std::string& body) {
  auto path = dir.write(name, "#!/bin/sh\n" + body + "\n");
  std::filesystem::permissions(path, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                         std::filesystem::perms::group_exec);
  return path.string();
}

}  // namespace tandrel::test
