// The terminal area's stages in-process: UTF-8 batch boundaries, program look-up, shell
// detection, working directories, the pty writer's interruption, and a spawn seen through a
// recording platform.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "pane_events.h"
#include "support/event_platform.h"
#include "terminal/processes.h"
#include "terminal/search_path.h"
#include "terminal/sessions.h"
#include "terminal/shells.h"
#include "terminal/streaming.h"

namespace tandrel::terminal {
namespace {

using test::TempDir;
using test::write_script;

TEST(Utf8Batches, IncompleteTailIsCarriedAndOnlyInvalidBytesAreReplaced) {
  struct Case {
    std::string bytes;
    bool at_end;
    std::string text;
    std::string carried;
  };
  const std::vector<Case> cases{
      {"plain", false, "plain", ""},
      {"ab\xE2\x94", false, "ab", "\xE2\x94"},                  // cut three-byte character
      {"\xF0\x9F\x9A", false, "", "\xF0\x9F\x9A"},              // cut four-byte character, nothing complete
      {"ab\xE2\x94\x80", false, "ab\xE2\x94\x80", ""},          // whole
      {"a\xFF", false, "a\xEF\xBF\xBD", ""},                    // never a lead: replaced, not carried
      {"a\xE2\x28", false, "a\xEF\xBF\xBD(", ""},               // broken sequence: replaced at once
      {"ab\xE2\x94", true, "ab\xEF\xBF\xBD", ""},               // the end: a cut tail is replaced
      {"", false, "", ""},
  };
  for (const auto& c : cases) {
    std::string buffer = c.bytes;
    EXPECT_EQ(take_decoded(buffer, c.at_end), c.text) << c.bytes;
    EXPECT_EQ(buffer, c.carried) << c.bytes;
  }
  // The carried bytes complete the character with the next batch.
  std::string buffer = "x\xE2";
  EXPECT_EQ(take_decoded(buffer, false), "x");
  buffer += "\x94\x80y";
  EXPECT_EQ(take_decoded(buffer, false), "\xE2\x94\x80y");
}

class Executables : public ::testing::Test {
 protected:
  TempDir dir;
  std::string bin(const std::string& sub, const std::string& name, bool executable = true) {
    auto path = dir.write(sub + "/" + name, "#!/bin/sh\n");
    if (executable) std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path.string();
  }
  std::string folder(const std::string& sub) { return (dir.path() / sub).string(); }
};

TEST_F(Executables, ProgramLookUpTakesTheFirstExecutableFile) {
  bin("a", "tool", false);  // not executable
  std::filesystem::create_directories(dir.path() / "b" / "tool");  // a folder
  const auto found = bin("c", "tool");
  bin("d", "tool");
  EXPECT_EQ(find_program("tool", folder("a") + ":" + folder("b") + ":" + folder("c") + ":" + folder("d")), found);
  EXPECT_EQ(find_program("tool", folder("a")), std::nullopt);
  EXPECT_EQ(find_program("tool", ""), std::nullopt);
  EXPECT_EQ(find_program("tool", "c", dir.path().string()), found);  // relative entries from the base
}

TEST_F(Executables, DetectShellsMarksTheDefault) {
  const auto zsh = bin("bin", "zsh");
  const auto bash = bin("bin", "bash");
  const auto sh = bin("bin", "sh");
  const auto other_bash = bin("elsewhere", "bash");
  const std::optional<std::string> path = folder("bin");
  struct Case {
    std::string shell;
    std::optional<std::string> search_path;
    std::vector<std::string> ids;
    std::string marked;
  };
  const std::vector<Case> cases{
      {bash, path, {"zsh", "bash", "sh"}, "bash"},                 // by location
      {"bash", path, {"zsh", "bash", "sh"}, "bash"},               // SHELL unset: "bash" matches the id
      {"ZSH", path, {"zsh", "bash", "sh"}, "zsh"},                 // ASCII case ignored
      {"/usr/local/bin/tcsh", path, {"zsh", "bash", "sh"}, "zsh"},  // no match: the first
      {other_bash, path, {"zsh", "bash", "sh"}, "zsh"},            // bash elsewhere: no match
      {other_bash, folder("elsewhere") + ":" + *path, {"zsh", "bash", "sh"}, "bash"},
  };
  for (const auto& c : cases) {
    auto shells = detect_shells_on(c.shell, c.search_path);
    std::vector<std::string> ids;
    std::string marked;
    int defaults = 0;
    for (const auto& s : shells) {
      ids.push_back(s.id);
      if (s.is_default) marked = s.id, ++defaults;
    }
    EXPECT_EQ(ids, c.ids) << c.shell;
    EXPECT_EQ(marked, c.marked) << c.shell;
    EXPECT_EQ(defaults, 1) << c.shell;
  }
  const auto first = detect_shells_on(bash, path).front();
  EXPECT_EQ(first.label, "Zsh");
  EXPECT_EQ(first.path, zsh);
  EXPECT_EQ(to_json(first).dump(), R"({"id":"zsh","label":"Zsh","path":")" + zsh + R"(","default":false})");

  for (const auto& empty : {std::optional<std::string>(""), std::optional<std::string>()}) {
    auto shells = detect_shells_on("/opt/my shell", empty);
    ASSERT_EQ(shells.size(), 1u);
    EXPECT_EQ(to_json(shells[0]).dump(), R"({"id":"default","label":"/opt/my shell","path":"/opt/my shell","default":true})");
  }
}

TEST(WorkingDirectory, CleanedExistingAndCanonical) {
  TempDir dir;
  std::filesystem::create_directory(dir.path() / "real");
  std::filesystem::create_directory_symlink(dir.path() / "real", dir.path() / "link");
  const auto file = dir.write("file.txt", "x");
  const std::string real = (dir.path() / "real").string();
  struct Case {
    std::string text;
    std::string want;  // the resolved directory, or the message
    bool ok;
  };
  const std::vector<Case> cases{
      {real, real, true},
      {"  '" + real + "'  ", real, true},
      {"\xEF\xBB\xBF\"'" + (dir.path() / "link").string() + "\"\n", real, true},
      {(dir.path() / "real" / ".." / "link").string(), real, true},
      {" '" + file.string() + "' ", "Working directory does not exist: " + file.string(), false},
      {(dir.path() / "missing").string(), "Working directory does not exist: " + (dir.path() / "missing").string(), false},
      {"  ", "Working directory does not exist: ", false},
      {"a'b", "Working directory does not exist: a'b", false},  // quotes inside stay
  };
  for (const auto& c : cases) {
    auto got = resolve_cwd(c.text);
    ASSERT_EQ(got.has_value(), c.ok) << c.text;
    EXPECT_EQ(c.ok ? got->text : got.error(), c.want) << c.text;
  }
}

TEST(DefaultShell, EnvironmentOrBash) {
  const char* saved = std::getenv("SHELL");
  const std::string keep = saved ? saved : "";
  ::setenv("SHELL", "/bin/zsh", 1);
  EXPECT_EQ(default_shell(), "/bin/zsh");
  ::setenv("SHELL", "", 1);
  EXPECT_EQ(default_shell(), "");  // set but empty is used as it is
  ::setenv("SHELL", "/bin/\xFF", 1);
  EXPECT_EQ(default_shell(), "bash");
  ::unsetenv("SHELL");
  EXPECT_EQ(default_shell(), "bash");
  if (saved) ::setenv("SHELL", keep.c_str(), 1);
}

TEST(PaneSessions, ASessionIsEndedOnlyWhenItsLeaderStartedWhenRecorded) {
  // A session's number comes back once the session has emptied: a record whose start time is
  // not the live leader's names a session that is gone, and nothing of the live one is touched.
  struct Case {
    std::int64_t recorded_offset;  // recorded start time less the leader's
    bool ended;
  };
  const std::vector<Case> cases{{0, true}, {-1, false}, {1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.recorded_offset);
    auto pty = open_pty({24, 80});
    ASSERT_TRUE(pty) << pty.error();
    TempDir dir;
    auto child = launch_on_pty(pty->slave.get(), {"sh", {"-c", "sleep 1000 & wait"}, dir.path().string()});
    ASSERT_TRUE(child) << child.error();
    pty->slave.reset();
    const SessionId live = (*child)->session();
    ASSERT_EQ(live.sid, (*child)->pid());
    ASSERT_TRUE(session_alive(live));
    SessionId recorded = live;
    recorded.start_ticks = static_cast<std::uint64_t>(static_cast<std::int64_t>(live.start_ticks) + c.recorded_offset);
    end_sessions(&recorded, 1);
    EXPECT_EQ(!session_alive(live), c.ended);
    EXPECT_EQ(session_alive(recorded), false);
    EXPECT_TRUE((*child)->kill());
    EXPECT_FALSE(session_alive(live));
  }
}

TEST(PtyWriter, AWriteStuckOnAChildThatDoesNotReadEndsWhenInputIsClosed) {
  auto pty = open_pty({24, 80});
  ASSERT_TRUE(pty) << pty.error();
  TempDir dir;
  // Raw mode: in line mode Linux drops the excess of an overlong line instead of holding the
  // writer.
  auto child = launch_on_pty(pty->slave.get(), {"sh", {"-c", "stty raw; exec sleep 1000"}, dir.path().string()});
  ASSERT_TRUE(child) << child.error();
  pty->slave.reset();
  auto reader = pty->master->clone_reader();
  ASSERT_TRUE(reader);
  // Drain the echo so that only the input queue can fill; the echo also shows the write has
  // begun.
  std::atomic<std::size_t> echoed{0};
  std::thread drain([r = std::move(*reader), &echoed]() mutable {
    char buffer[8192];
    while (true) {
      auto n = r.read(buffer, sizeof buffer);
      if (!n || *n == 0) return;
      echoed += *n;
    }
  });
  Status written;
  std::thread writer([&] { written = pty->master->write_all(std::string(1 << 20, 'x')); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (echoed.load() < 1024 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_GE(echoed.load(), 1024u);
  pty->master->close_input();
  writer.join();
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), "Broken pipe (os error 32)");
  EXPECT_TRUE((*child)->kill());
  EXPECT_TRUE((*child)->try_reap());
  EXPECT_TRUE((*child)->kill());  // collected already: still a success
  drain.join();                   // the slave is closed: the reader sees the end
}

TEST(PtyLauncher, LaunchFailuresCarryTheSystemsText) {
  TempDir dir;
  auto pty = open_pty({24, 80});
  ASSERT_TRUE(pty);
  const auto not_executable = dir.write("plain.txt", "x").string();
  struct Case {
    std::string program;
    std::string error;
  };
  const std::vector<Case> cases{
      {"surely-not-installed-anywhere", "No such file or directory (os error 2)"},
      {not_executable, "Permission denied (os error 13)"},
      {"./plain.txt", "Permission denied (os error 13)"},  // relative to the working directory
      {std::string("sh\0x", 4), "Invalid argument (os error 22)"},
  };
  for (const auto& c : cases) {
    auto child = launch_on_pty(pty->slave.get(), {c.program, {}, dir.path().string()});
    ASSERT_FALSE(child.has_value()) << c.program;
    EXPECT_EQ(child.error(), c.error) << c.program;
  }
}

// A platform that records events, for spawns run in this process. It outlives every pane
// thread (they are detached), so it is never destroyed.
class RecordingPlatform : public test::EventPlatform {
 public:
  void emit(std::string_view event, const OrderedJson& payload) override {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(event), payload});
    cv_.notify_all();
  }

  // Events of `pane` so far, waiting up to `wait` for more.
  std::vector<test::HostEvent> until_end_or(const std::string& pane, std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, wait);
    std::vector<test::HostEvent> out;
    for (const auto& e : events_) {
      if (e.payload["paneId"] == pane) out.push_back(e);
    }
    return out;
  }

  // Events of `pane` up to and including its final status.
  std::vector<test::HostEvent> until_end(const std::string& pane) {
    std::unique_lock lock(mutex_);
    auto ended = [&] {
      for (const auto& e : events_) {
        if (e.name == "terminal-status" && e.payload["paneId"] == pane && e.payload["status"] != "running") return true;
      }
      return false;
    };
    cv_.wait_for(lock, std::chrono::seconds(30), ended);
    std::vector<test::HostEvent> out;
    for (const auto& e : events_) {
      if (e.payload["paneId"] == pane) out.push_back(e);
    }
    return out;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<test::HostEvent> events_;
};

RecordingPlatform& recording_platform() {
  static auto* platform = new RecordingPlatform;
  return *platform;
}

TEST(SpawnInProcess, EventsRunOutputThenExitAndTheRecordIsGone) {
  TempDir dir;
  TerminalManager manager;
  auto& app = recording_platform();
  const auto script = write_script(dir, "two.sh", "printf 'one\\ntwo'");
  ASSERT_TRUE(spawn_process(app, manager, "in", dir.path().string(), script, {}, {24, 80}));
  auto events = app.until_end("in");
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front().payload["status"], "running");
  EXPECT_EQ(events.back().payload["status"], "exited");
  std::string text;
  for (std::size_t i = 1; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i].name, "terminal-output");
    text += events[i].payload["data"].get<std::string>();
  }
  EXPECT_EQ(text, "one\r\ntwo");
  // The clean-up runs right after the last event; poll for it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (manager.find("in") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(manager.find("in"), nullptr);
}


// Output that is all there at once goes out in full batches: every event but the last holds
// at least 64 KiB, none more than the bound of one event, and the bytes come whole and in
// order. (Through a real terminal the same holds only while the child and the reader keep
// up with the 16 ms deadline, so the host test checks order and bounds only.)
TEST(Batching, OutputThatIsAlreadyThereGoesOutInFullBatches) {
  std::string expected;
  for (int i = 0; expected.size() < 200000; ++i) expected += std::to_string(i) + ",";
  expected.resize(200000);

  for (const bool ended_before : {false, true}) {
    RecordingPlatform platform;
    OutputInbox inbox;
    const std::string pane = ended_before ? "ended" : "open";
    inbox.push(expected);
    if (ended_before) inbox.finish(OutputInbox::End::Data);
    std::thread batching([&] { batch_output(platform, pane, 7, inbox); });
    if (!ended_before) {
      // The batches of what arrived go out while the stream is still open.
      for (;;) {
        auto seen = platform.until_end_or(pane, std::chrono::milliseconds(50));
        if (seen.size() >= 2) break;
      }
      inbox.finish(OutputInbox::End::Data);
    }
    batching.join();
    auto events = platform.until_end(pane);
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.back().payload["status"], "exited");
    std::string text;
    for (std::size_t i = 0; i + 1 < events.size(); ++i) {
      const auto data = events[i].payload["data"].get<std::string>();
      EXPECT_LE(data.size(), kMaxBatchBytes);
      if (i + 2 < events.size()) {
        EXPECT_GE(data.size(), kBatchFlushBytes) << "event " << i;
      }
      text += data;
    }
    EXPECT_TRUE(text == expected) << (ended_before ? "ended before" : "open");
  }
}

}  // namespace
}  // namespace tandrel::terminal
