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
#include "support/event_platform.h"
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
class AcknowledgedPlatform : public test::EventPlatform {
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
// again every byte arrives, in order. The client gives the pipe a megabyte of room, and the
// flood fills only part of it: whatever the host writes next (an echo, a reply) waits behind
// what the pipe holds.
TEST(FlowControl, AHostClientThatStopsReadingHoldsTheProgramBackAndLosesNothing) {
  TempDir data, work;
  test::HostClient host{{{"XDG_DATA_HOME", data.path().string()}, {"SHELL", "/bin/sh"}}};
  constexpr int kPipeRoom = 1024 * 1024;
  // The system may refuse the room (a user's pipes are limited in total); the rest still holds.
  const bool roomy = host.set_output_room(kPipeRoom);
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
  // A quarter of a megabyte and one more event line at most, well short of the room.
  if (roomy) {
    EXPECT_LT(host.output_backlog(), static_cast<std::size_t>(kPipeRoom / 2));
  }
  EXPECT_GT(host.output_backlog(), 0u);
  host.resume_reading();

  auto run = test::collect_until_end(host, "f", *id);
  EXPECT_EQ(run.status, "exited");
  ASSERT_EQ(run.text().size(), expected.size());
  EXPECT_TRUE(run.text() == expected);
}

// A page that acknowledges each event while it is being handed over (the fastest page there
// is: the acknowledgement comes back before the hand-over returns), then falls behind, then
// catches up. Every bound must let the pane go on once the page has acknowledged all it got.
class ChangingPage : public test::EventPlatform {
 public:
  ChangingPage(OutputFlow& flow, std::size_t instant_until) : flow_(flow), instant_until_(instant_until) {}

  void emit(std::string_view event, const OrderedJson& payload) override {
    {
      std::lock_guard lock(mutex_);
      if (event == "terminal-output") {
        const auto& data = payload["data"].get_ref<const std::string&>();
        text_ += data;
        const std::size_t chars = utf16_length(data);
        if (instant_) {
          flow_.acknowledge(chars);
          if (text_.size() >= instant_until_ && !caught_up_) instant_ = false;
        } else {
          unacknowledged_ += chars;
        }
      } else {
        ended_ = payload["status"].get<std::string>();
      }
    }
    changed_.notify_all();
  }
  bool acknowledges_output() const override { return true; }

  // Waits (at most a minute) until the pane is held back above `high`.
  bool wait_held(std::size_t high) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return flow_.outstanding() > high; });
  }
  // Acknowledges everything so far, and each later event as it comes.
  void catch_up() {
    std::lock_guard lock(mutex_);
    flow_.acknowledge(unacknowledged_);
    unacknowledged_ = 0;
    instant_ = true;
    caught_up_ = true;
  }
  // Waits (at most a minute) for the final status; "" when it did not come.
  std::string wait_end() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(60), [&] { return !ended_.empty(); });
    return ended_;
  }
  std::string text() {
    std::lock_guard lock(mutex_);
    return text_;
  }

 private:
  OutputFlow& flow_;
  const std::size_t instant_until_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string text_;
  std::size_t unacknowledged_ = 0;
  bool instant_ = true;
  bool caught_up_ = false;
  std::string ended_;
};

// Lines with characters of two and four bytes, so bytes, characters and UTF-16 units differ.
std::string mixed_output() {
  std::string output;
  for (int i = 0; output.size() < 6 * 1024 * 1024; ++i) output += std::to_string(i) + " caf\u00e9 \U0001F600\r\n";
  return output;
}
// What the changing page acknowledges at once before it falls behind.
constexpr std::size_t kInstantBytes = 1024 * 1024;

// A pane streaming `output` through `flow` to a changing page, read from its program a chunk at
// a time, on threads of its own from the start.
class PaneThroughPage {
 public:
  PaneThroughPage(OutputFlow& flow, const std::string& output)
      : flow_(flow),
        page_(flow, kInstantBytes),
        batching_([this] { batch_output(page_, "p", 1, inbox_, &flow_, std::chrono::hours(1)); }),
        program_([this, &output] {
          for (std::size_t at = 0; at < output.size(); at += kReadChunkBytes) {
            inbox_.push(std::string_view(output).substr(at, kReadChunkBytes));
          }
          inbox_.finish(OutputInbox::End::Data);
        }) {}
  ~PaneThroughPage() {
    if (batching_.joinable()) finish();
  }

  ChangingPage& page() { return page_; }

  // The page catches up; the pane's final status, or "" when it did not come (the flow is then
  // released, so the threads finish and the next case can run).
  std::string finish() {
    page_.catch_up();
    const std::string end = page_.wait_end();
    if (end.empty()) flow_.release();
    program_.join();
    batching_.join();
    return end;
  }

 private:
  OutputFlow& flow_;
  OutputInbox inbox_;
  ChangingPage page_;
  std::thread batching_;
  std::thread program_;
};

TEST(FlowControl, APaneGoesOnOnceThePageHasAcknowledgedAllItGotWhateverTheBounds) {
  struct Bounds {
    const char* name;
    std::size_t high;
    std::size_t low;
  };
  const Bounds table[] = {
      {"the pane's own", kHighWatermarkChars, kLowWatermarkChars},
      {"a low mark below one event", 256 * 1024, 16 * 1024},
      {"on only when all is acknowledged", kMaxBatchBytes, 0},
  };
  const std::string output = mixed_output();

  for (const auto& bounds : table) {
    SCOPED_TRACE(bounds.name);
    OutputFlow flow(bounds.high, bounds.low);
    PaneThroughPage pane(flow, output);
    auto& page = pane.page();

    const bool held = page.wait_held(bounds.high);
    EXPECT_TRUE(held) << "the pane was never held back";
    EXPECT_EQ(pane.finish(), "exited") << "the pane stalled with everything acknowledged";
    EXPECT_EQ(flow.outstanding(), 0u);
    const std::string got = page.text();
    ASSERT_EQ(got.size(), output.size());
    EXPECT_TRUE(got == output);
  }
}

// The page asks for a wider window once it has measured its widget: a pane held back at the
// default bound goes on, is held again only above the wider one, and loses nothing; a window
// outside the bounds is taken within them.
TEST(FlowControl, APaneHeldBackGoesOnWhenThePageWidensItsWindow) {
  const std::string output = mixed_output();
  OutputFlow flow;
  PaneThroughPage pane(flow, output);
  auto& page = pane.page();

  EXPECT_TRUE(page.wait_held(kHighWatermarkChars)) << "the pane was never held back";
  const std::size_t wider = 4 * kHighWatermarkChars;
  flow.widen(wider);
  EXPECT_EQ(flow.high_watermark(), wider);
  EXPECT_TRUE(page.wait_held(wider)) << "the pane did not go on into the wider window";
  EXPECT_LE(flow.outstanding(), wider + kMaxBatchBytes);
  for (const auto& [asked, got] : {std::pair<std::uint64_t, std::size_t>{UINT64_MAX, kMaxHighWatermarkChars},
                                   {kMaxHighWatermarkChars + 1, kMaxHighWatermarkChars},
                                   {1, kHighWatermarkChars},
                                   {0, kHighWatermarkChars}}) {
    flow.widen(asked);
    EXPECT_EQ(flow.high_watermark(), got) << asked;
  }

  EXPECT_EQ(pane.finish(), "exited");
  const std::string got = page.text();
  ASSERT_EQ(got.size(), output.size());
  EXPECT_TRUE(got == output);
}

// A platform that records output events as they come.
class EventLog : public test::EventPlatform {
 public:
  void emit(std::string_view event, const OrderedJson& payload) override {
    {
      std::lock_guard lock(mutex_);
      if (event == "terminal-output") outputs_.push_back(payload["data"].get<std::string>());
      else ended_ = true;
    }
    changed_.notify_all();
  }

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
