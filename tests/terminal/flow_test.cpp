// Pane output under a receiver that falls behind, on real pseudo-terminals: a program printing
// faster than its output is taken is held back and goes on once the receiver catches up, with
// every byte delivered in order; output after a quiet spell goes out at once.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "pane_events.h"
#include "terminal/output_flow.h"
#include "terminal/processes.h"
#include "terminal/streaming.h"

namespace tandrel::terminal {
namespace {

using test::TempDir;
using test::write_script;

// What `seq 1 <last>` prints through a terminal: each line ends in CR LF.
std::string seq_output(int last) {
  std::string out;
  for (int i = 1; i <= last; ++i) out += std::to_string(i) + "\r\n";
  return out;
}

// Far more than a pane may hold anywhere on its way (the unacknowledged output, one batch, the
// reader's hand-over, the terminal's own buffers), so the program cannot finish unheld.
constexpr int kFloodLines = 1'000'000;

// Whether the process has exited (it stays uncollected, for its owner to reap).
bool has_exited(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// A platform whose page acknowledges output, as the desktop's does: it records the events and
// acknowledges nothing by itself. It outlives the pane threads (they are detached).
class AcknowledgedPlatform : public Platform {
 public:
  void emit(std::string_view event, const OrderedJson& payload) override {
    {
      std::lock_guard lock(mutex_);
      if (event == "terminal-output") {
        text_ += payload["data"].get<std::string>();
        chars_ += utf16_length(payload["data"].get_ref<const std::string&>());
      } else if (payload["status"] != "running") {
        ended_ = payload["status"].get<std::string>();
      }
      ++events_;
    }
    changed_.notify_all();
  }
  bool acknowledges_output() const override { return true; }
  Result<std::string> read_clipboard_text() override { return fail("no clipboard"); }
  Status write_clipboard_text(const std::string&) override { return fail("no clipboard"); }
  Result<std::optional<std::string>> pick_directory() override { return std::optional<std::string>{}; }
  Status open_url(const std::string&) override { return {}; }
  std::filesystem::path local_data_dir() const override { return {}; }
  std::filesystem::path resource_dir() const override { return {}; }

  // Waits until no event has come for a while: the pane is held back, or it ended.
  void wait_until_still() {
    std::unique_lock lock(mutex_);
    for (;;) {
      const auto seen = events_;
      changed_.wait_for(lock, std::chrono::milliseconds(500), [&] { return events_ != seen; });
      if (events_ == seen) return;
    }
  }
  // Waits for the final status (at most a minute); "" when it did not come.
  std::string wait_end() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(60), [&] { return !ended_.empty(); });
    return ended_;
  }
  std::size_t chars() {
    std::lock_guard lock(mutex_);
    return chars_;
  }
  std::string text() {
    std::lock_guard lock(mutex_);
    return text_;
  }
  std::string ended() {
    std::lock_guard lock(mutex_);
    return ended_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string text_;
  std::size_t chars_ = 0;
  std::size_t events_ = 0;
  std::string ended_;
};

// A page that stops acknowledging holds the program back with a bounded amount outstanding;
// then either it catches up (every byte arrives, in order) or the pane is killed (the held-back
// pane still ends and reports it, with nobody acknowledging).
TEST(FlowControl, AProgramFasterThanThePageIsHeldBackAndGoesOnWithEveryByte) {
  enum class Then { Acknowledge, Kill };
  for (const Then then : {Then::Acknowledge, Then::Kill}) {
    const std::string pane = then == Then::Acknowledge ? "caught-up" : "killed";
    SCOPED_TRACE(pane);
    TempDir dir;
    TerminalManager manager;
    auto* platform = new AcknowledgedPlatform;  // outlives the detached pane threads
    const auto script = write_script(dir, "flood.sh", "exec seq 1 " + std::to_string(kFloodLines));
    ASSERT_TRUE(spawn_process(*platform, manager, pane, dir.path().string(), script, {}, {24, 80}));
    auto record = manager.find(pane);
    ASSERT_NE(record, nullptr);

    platform->wait_until_still();
    EXPECT_EQ(platform->ended(), "") << "the output ended with nobody acknowledging";
    // Time for the program to print the rest, were it not held back.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_FALSE(has_exited(record->child()->pid())) << "the program was not held back";
    // Sending stops after the event that crossed the high watermark.
    EXPECT_LE(platform->chars(), kHighWatermarkChars + kMaxBatchBytes);
    EXPECT_EQ(record->output_flow()->outstanding(), platform->chars());

    if (then == Then::Kill) {
      ASSERT_NE(manager.take(pane), nullptr);
      EXPECT_TRUE(record->kill());
      EXPECT_NE(platform->wait_end(), "");
      continue;
    }
    // The page catches up: it acknowledges whatever arrived, as its widget would.
    std::size_t acknowledged = 0;
    while (platform->ended().empty()) {
      const std::size_t now = platform->chars();
      if (now > acknowledged) {
        record->output_flow()->acknowledge(now - acknowledged);
        acknowledged = now;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(platform->ended(), "exited");
    const std::string expected = seq_output(kFloodLines);
    ASSERT_EQ(platform->text().size(), expected.size());
    EXPECT_TRUE(platform->text() == expected);
  }
}

// The same through tandrel-host, where an event counts as delivered once written out: a client
// that stops reading holds the program back with the host's memory bounded, and once it reads
// again every byte arrives, in order.
TEST(FlowControl, AHostClientThatStopsReadingHoldsTheProgramBackAndLosesNothing) {
  TempDir data, work;
  test::HostClient host{{{"XDG_DATA_HOME", data.path().string()}, {"SHELL", "/bin/sh"}}};
  auto resident_kib = [&] {
    std::ifstream status("/proc/" + std::to_string(host.pid()) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return 0L;
  };
  const auto script = write_script(work, "flood.sh", "sleep 0.5; exec seq 1 " + std::to_string(kFloodLines));
  ASSERT_TRUE(host.call("spawn_shell", {{"paneId", "f"}, {"cwd", work.path().string()}, {"shell", script}}).ok);
  const auto id = test::wait_running(host, "f");
  ASSERT_TRUE(id.has_value());
  const long before = resident_kib();
  host.pause_reading();
  // Time for the program to print everything, were it not held back.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const long held = resident_kib();
  // The output is 7.5 MiB, more once escaped into events; held back, the host keeps its bounded
  // queues (a few MiB with the allocator's slack on a loaded machine) and not the output itself.
  const std::string expected = seq_output(kFloodLines);
  const long output_kib = static_cast<long>(expected.size() / 1024);
  EXPECT_LT(held - before, output_kib * 3 / 4) << "the host grew by " << (held - before) << " KiB";
  host.resume_reading();

  auto run = test::collect_until_end(host, "f", *id);
  EXPECT_EQ(run.status, "exited");
  ASSERT_EQ(run.text().size(), expected.size());
  EXPECT_TRUE(run.text() == expected);
}

// A platform that records output events as they come.
class EventLog : public Platform {
 public:
  void emit(std::string_view event, const OrderedJson& payload) override {
    {
      std::lock_guard lock(mutex_);
      if (event == "terminal-output") outputs_.push_back(payload["data"].get<std::string>());
      else ended_ = true;
    }
    changed_.notify_all();
  }
  Result<std::string> read_clipboard_text() override { return fail("no clipboard"); }
  Status write_clipboard_text(const std::string&) override { return fail("no clipboard"); }
  Result<std::optional<std::string>> pick_directory() override { return std::optional<std::string>{}; }
  Status open_url(const std::string&) override { return {}; }
  std::filesystem::path local_data_dir() const override { return {}; }
  std::filesystem::path resource_dir() const override { return {}; }

  // Waits (at most half a minute) until `count` outputs arrived or the stream ended.
  std::vector<std::string> wait_outputs(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(30), [&] { return outputs_.size() >= count || ended_; });
    return outputs_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> outputs_;
  bool ended_ = false;
};

// With a deadline no test run reaches, only output after a quiet spell can come out while the
// stream is open: the keystroke's echo goes at once, what follows it closely waits for the
// batch, and the end sends that.
TEST(Echo, AQuietPanesKeystrokeGoesOutAtOnceAndWhatKeepsComingIsBatched) {
  EventLog log;
  OutputInbox inbox;
  std::thread batching([&] { batch_output(log, "echo", 1, inbox, nullptr, std::chrono::hours(1)); });
  inbox.push("a");
  EXPECT_EQ(log.wait_outputs(1), std::vector<std::string>{"a"});
  inbox.push("b");
  inbox.push("c");
  inbox.finish(OutputInbox::End::Data);
  batching.join();
  EXPECT_EQ(log.wait_outputs(2), (std::vector<std::string>{"a", "bc"}));
}

}  // namespace
}  // namespace tandrel::terminal
