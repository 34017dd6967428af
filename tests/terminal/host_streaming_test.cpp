// Pane output through tandrel-host on real pseudo-terminals: events and their order, batching,
// the batch deadline, UTF-8 across batch boundaries.
#include <gtest/gtest.h>

#include <fstream>

#include "pane_events.h"

namespace tandrel::test {
namespace {

constexpr const char* kReplacement = "\xEF\xBF\xBD";
constexpr const char* kBoxLine = "\xE2\x94\x80";  // U+2500, three bytes

class HostStreaming : public ::testing::Test {
 protected:
  TempDir data;
  TempDir work;
  HostClient host{{{"XDG_DATA_HOME", data.path().string()}, {"SHELL", "/bin/sh"}}};

  // Starts `script` as the pane's program; its process id.
  std::uint64_t start(const std::string& pane, const std::string& script) {
    auto reply = host.call("spawn_shell", {{"paneId", pane}, {"cwd", work.path().string()}, {"shell", script}});
    EXPECT_TRUE(reply.ok) << reply.error;
    auto id = wait_running(host, pane);
    EXPECT_TRUE(id.has_value());
    return id.value_or(0);
  }
};

TEST_F(HostStreaming, OneLineThenExitYieldsRunningTheLineThenExited) {
  const auto script = write_script(work, "hello.sh", "echo hello from the pane");
  ASSERT_TRUE(host.call("spawn_shell", {{"paneId", "p"}, {"cwd", work.path().string()}, {"shell", script}}).ok);
  auto run = collect_until_end(host, "p", 1);
  EXPECT_EQ(run.status, "exited");
  EXPECT_TRUE(run.message.is_null());
  EXPECT_EQ(run.text(), "hello from the pane\r\n");

  // Exactly one "running" first, one final status last, and the keys in the event's order.
  std::vector<std::string> sequence;
  for (const auto& e : host.events()) {
    if (!is_pane_event(e, "p", 1)) continue;
    std::vector<std::string> keys;
    for (auto it = e.payload.begin(); it != e.payload.end(); ++it) keys.push_back(it.key());
    if (e.name == "terminal-output") {
      EXPECT_EQ(keys, (std::vector<std::string>{"paneId", "data", "processId"}));
      sequence.push_back("output");
    } else {
      EXPECT_EQ(keys, (std::vector<std::string>{"paneId", "processId", "status", "message"}));
      sequence.push_back(e.payload["status"].get<std::string>());
    }
  }
  ASSERT_GE(sequence.size(), 3u);
  EXPECT_EQ(sequence.front(), "running");
  EXPECT_EQ(sequence.back(), "exited");
  for (std::size_t i = 1; i + 1 < sequence.size(); ++i) EXPECT_EQ(sequence[i], "output");
}

TEST_F(HostStreaming, LargeOutputArrivesWholeAndInOrder) {
  // No newlines, so the terminal passes every byte through unchanged.
  std::string expected;
  for (int i = 0; expected.size() < 200000; ++i) expected += std::to_string(i) + ",";
  expected.resize(200000);
  work.write("big.txt", expected);
  const auto script = write_script(work, "big.sh", "exec cat big.txt");

  const auto id = start("big", script);
  auto run = collect_until_end(host, "big", id);
  EXPECT_EQ(run.status, "exited");
  ASSERT_EQ(run.text().size(), expected.size());
  EXPECT_TRUE(run.text() == expected);
  ASSERT_FALSE(run.chunks.empty());
  // How full each batch gets depends on whether the child and the reader keep ahead of the
  // 16 ms deadline, which a busy machine decides; the full-batch rule is proven in-process.
  for (const auto& chunk : run.chunks) EXPECT_LE(chunk.size(), 65536u + 8191u);
}

TEST_F(HostStreaming, TrickleIsSentWhileItKeepsComing) {
  // A byte every 5 ms: the pause never reaches 16 ms and 64 KiB would take minutes, so only a
  // deadline counted from the first byte of a batch gets these out while the child runs.
  const auto script = write_script(
      work, "trickle.sh", R"(exec perl -e '$| = 1; while (1) { print "x"; select(undef, undef, undef, 0.005) }')");
  const auto id = start("t", script);
  // At 200 bytes a second, 500 bytes in five events is 2.5 s of output: a hundred times the
  // deadline, and far less than a wait for a pause would gather.
  int outputs = 0;
  std::size_t bytes = 0;
  while (outputs < 5) {
    auto e = host.wait_event([&](const HostEvent& e) { return is_pane_event(e, "t", id); });
    ASSERT_TRUE(e.has_value()) << "no output while the trickle runs";
    ASSERT_EQ(e->name, "terminal-output") << "the process ended before its output was sent";
    EXPECT_EQ(e->payload["data"].get<std::string>().find_first_not_of('x'), std::string::npos);
    bytes += e->payload["data"].get<std::string>().size();
    ++outputs;
  }
  EXPECT_LT(bytes, 500u);
  EXPECT_TRUE(host.call("kill_process", {{"paneId", "t"}}).ok);
  EXPECT_EQ(collect_until_end(host, "t", id).status, "exited");
}

TEST_F(HostStreaming, MultiByteCharactersSurviveBatchBoundaries) {
  // A character cut by a pause longer than the batch deadline.
  const auto paused = write_script(work, "paused.sh", R"(printf 'a\342\224'; sleep 0.3; printf '\200b')");
  auto id = start("split", paused);
  auto run = collect_until_end(host, "split", id);
  EXPECT_EQ(run.status, "exited");
  EXPECT_EQ(run.text(), std::string("a") + kBoxLine + "b");

  // Characters cut by the 64 KiB flush: 300,000 bytes of three-byte characters.
  std::string boxes;
  for (int i = 0; i < 100000; ++i) boxes += kBoxLine;
  work.write("boxes.txt", boxes);
  id = start("boxes", write_script(work, "boxes.sh", "exec cat boxes.txt"));
  run = collect_until_end(host, "boxes", id);
  EXPECT_EQ(run.status, "exited");
  EXPECT_EQ(run.text().find(kReplacement), std::string::npos);
  EXPECT_TRUE(run.text() == boxes);
  for (const auto& chunk : run.chunks) EXPECT_EQ(chunk.size() % 3, 0u);
}

TEST_F(HostStreaming, InvalidBytesAndACutTailAtTheEndBecomeReplacementCharacters) {
  const auto script = write_script(work, "bad.sh", R"(printf 'a\377b\342\224')");
  const auto id = start("bad", script);
  auto run = collect_until_end(host, "bad", id);
  EXPECT_EQ(run.status, "exited");
  EXPECT_EQ(run.text(), std::string("a") + kReplacement + "b" + kReplacement);
}

}  // namespace
}  // namespace tandrel::test
