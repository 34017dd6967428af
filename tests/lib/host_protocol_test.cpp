// The headless host's JSON-lines protocol, and the clipboard and voice commands through it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include "app/command_table.h"
#include "speech/speech.h"
#include "support/host_client.h"
#include "support/temp_dir.h"

namespace tandrel {
namespace {

using test::HostClient;
using test::TempDir;

class HostProtocol : public ::testing::Test {
 protected:
  TempDir data;
  HostClient host{{{"XDG_DATA_HOME", data.path().string()}}};
};

// Sends 150 requests without waiting for any answer, cycling through three kinds by `i % 3`. The
// kinds are a voice request, `get_cwd` missing its `paneId`, and a made-up command name. Each id
// is mapped to the reply expected for it. For a made-up name such as `unknown_5`, the kind is the
// name itself, so the check can rebuild "Command unknown_5 not found".
TEST_F(HostProtocol, ConcurrentRequestsAreEachAnsweredWithTheirOwnId) {
  std::map<std::int64_t, std::string> expected;
  for (int i = 0; i < 150; ++i) {
    switch (i % 3) {
      case 0: expected[host.send("speech_to_text_once", {{"timeoutSeconds", i}})] = "voice"; break;
      case 1: expected[host.send("get_cwd", Json::object())] = "invalid"; break;
      case 2: expected[host.send(std::string("unknown_") + std::to_string(i))] = "unknown_" + std::to_string(i); break;
    }
  }
  // The map is walked in id order, which need not be the order the host answers in. Every reply
  // must still be the refusal meant for its own request.
  for (const auto& [id, kind] : expected) {
    auto reply = host.wait_reply(id);
    ASSERT_TRUE(reply.has_value()) << id;
    ASSERT_FALSE(reply->ok);
    if (kind == "voice") EXPECT_EQ(reply->error, speech::kNoRecognizer);
    else if (kind == "invalid") EXPECT_NE(reply->error.find("missing required key paneId"), std::string::npos);
    else EXPECT_EQ(reply->error, "Command " + kind + " not found");
  }
}

// Each of the four lines below is refused with a message of its own.
TEST_F(HostProtocol, MalformedLinesAreRefusedAndTheHostGoesOn) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"this is not json", "Malformed request: not valid JSON"},
      {"[1, 2, 3]", "Malformed request: expected a JSON object"},
      {R"({"id": 41})", "Malformed request: \"cmd\" must be a string"},
      {R"({"id": 42, "cmd": 7})", "Malformed request: \"cmd\" must be a string"},
  };
  // All four lines are written raw before any reply is read. The normal call after them shows the
  // host kept reading its input.
  for (const auto& [line, _] : cases) host.send_line(line);
  auto ok = host.call("write_clipboard_text", {{"text", "still here"}});
  EXPECT_TRUE(ok.ok) << ok.error;

  // Only the last two lines carry a readable id, 41 and 42, so their refusals can be awaited by
  // id. The first two lines have no id to echo, so their replies land among the unmatched ones, in
  // sending order.
  auto with_id = host.wait_reply(42);
  ASSERT_TRUE(with_id.has_value());
  EXPECT_EQ(with_id->error, cases[3].second);
  auto other = host.wait_reply(41);
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->error, cases[2].second);
  auto unmatched = host.unmatched_replies();
  ASSERT_EQ(unmatched.size(), 2u);
  EXPECT_EQ(unmatched[0]["error"], cases[0].second);
  EXPECT_EQ(unmatched[1]["error"], cases[1].second);
}

// Arrays nested `depth` deep around `inner`.
std::string nested(std::size_t depth, const std::string& inner = "1") {
  // For example, `nested(2)` gives `[[1]]`.
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

TEST_F(HostProtocol, HostileLinesAreAnsweredWithTheirErrorAndTheHostGoesOn) {
  // 100000 levels is far beyond the 512-level limit that the expected message names.
  constexpr std::size_t kHostile = 100000;
  std::string deep_objects;
  // Builds `{"a":{"a":...1...}}` nested 100000 deep, so the limit is tested on objects as well as
  // arrays.
  for (std::size_t i = 0; i < kHostile; ++i) deep_objects += R"({"a":)";
  deep_objects += "1" + std::string(kHostile, '}');
  const std::string too_deep = "Malformed request: JSON nested deeper than 512 levels";
  struct Case {
    std::string name;
    std::string line;  // with @ID@ where the request's id goes
    std::string error;
  };
  // Depth counts from the request object: the line is level 1 and `args` is level 2. In "just past
  // the limit", 511 arrays under `extra` reach level 513, one past the limit.
  const std::vector<Case> cases{
      {"deep settings value", R"({"id":@ID@,"cmd":"update_settings","args":{"key":"k","value":)" + nested(kHostile) + "}}",
       too_deep},
      {"deep objects", R"({"id":@ID@,"cmd":"update_settings","args":{"key":"k","value":)" + deep_objects + "}}", too_deep},
      {"deep task payload", R"({"id":@ID@,"cmd":"create_task","args":{"payload":)" + nested(kHostile) + "}}", too_deep},
      {"deep bytes payload", R"({"id":@ID@,"cmd":"write_clipboard_text","bytes":)" + nested(kHostile) + "}", too_deep},
      {"just past the limit", R"({"id":@ID@,"cmd":"write_clipboard_text","args":{"text":"x","extra":)" + nested(511) + "}}",
       too_deep},
      {"NUL inside a string", std::string(R"({"id":@ID@,"cmd":"write_clipboard_text","args":{"text":"a)") + '\0' + "b\"}}",
       "Malformed request: not valid JSON"},
      {"NUL between members", std::string(R"({"id":@ID@,)") + '\0' + R"("cmd":"read_clipboard_text"})",
       "Malformed request: not valid JSON"},
      {"NUL after the object", std::string(R"({"id":@ID@,"cmd":"get_cwds"})") + '\0' + "tail",
       "Malformed request: not valid JSON"},
      {"NUL right after the object", std::string(R"({"id":@ID@,"cmd":"get_cwds"})") + '\0',
       "Malformed request: not valid JSON"},
  };
  const std::int64_t base = 1000;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    std::string line = cases[i].line;
    // Each `@ID@` becomes 1000 plus the case's index; the fourth case, for example, gets id 1003.
    line.replace(line.find("@ID@"), 4, std::to_string(base + static_cast<std::int64_t>(i)));
    host.send_line(line);
  }
  // A line right after each kind of hostile line is read and answered normally.
  auto after = host.call("write_clipboard_text", {{"text", "still here"}});
  ASSERT_TRUE(after.ok) << after.error;

  std::size_t unmatched_expected = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // A line holding a NUL is refused as invalid JSON before its id can be read. Such cases are
    // counted as expected unmatched replies instead of being awaited by id.
    const bool unreadable_id = cases[i].line.find('\0') != std::string::npos;
    if (unreadable_id) {
      ++unmatched_expected;
      continue;
    }
    auto reply = host.wait_reply(base + static_cast<std::int64_t>(i));
    ASSERT_TRUE(reply.has_value()) << cases[i].name;
    EXPECT_FALSE(reply->ok) << cases[i].name;
    EXPECT_EQ(reply->error, cases[i].error) << cases[i].name;
  }
  auto unmatched = host.unmatched_replies();
  ASSERT_EQ(unmatched.size(), unmatched_expected);
  for (const auto& reply : unmatched) EXPECT_EQ(reply["error"], "Malformed request: not valid JSON");

  // A deep id cannot be echoed whole; the request is still answered and refused.
  host.send_line(R"({"id":)" + nested(kHostile) + R"(,"cmd":"read_clipboard_text"})");
  EXPECT_TRUE(host.call("read_clipboard_text").ok);
  unmatched = host.unmatched_replies();
  ASSERT_EQ(unmatched.size(), unmatched_expected + 1);
  EXPECT_EQ(unmatched.back()["error"], too_deep);

  // Nothing was stored or changed by the refused lines.
  auto clip = host.call("read_clipboard_text");
  EXPECT_EQ(clip.value, "still here");
}

TEST_F(HostProtocol, ValuesNestedUpToTheLimitPassWhole) {
  // The request line is the outer object, `args` the second level, the value the rest.
  const std::string line = R"({"id":77,"cmd":"write_clipboard_text","args":{"text":"deep","extra":)" + nested(510) + "}}";
  host.send_line(line);
  auto reply = host.wait_reply(77);
  ASSERT_TRUE(reply.has_value());
  EXPECT_TRUE(reply->ok) << reply->error;
}

// A `git` whose every run waits until the test lets it go, first on PATH: the command that runs
// it is as slow as the test wants, however many runs it makes, with no clock in the test.
class HeldGit {
 public:
  // The script polls every 0.05 s for the gate file, then exits with status 1. Every run of it
  // therefore waits until `release` and then fails.
  explicit HeldGit(const TempDir& tmp) : gate_(tmp.path() / "gate-open") {
    const auto script = tmp.write("bin/git", "#!/bin/sh\n"
                                             "while [ ! -e '" + gate_.string() + "' ]; do sleep 0.05; done\n"
                                             "echo released >&2\n"
                                             "exit 1\n");
    ::chmod(script.c_str(), 0700);
    bin_ = script.parent_path();
  }
  // Releasing in the destructor ends any waiting runs, even when the test stopped early at a
  // failed assertion.
  ~HeldGit() { release(); }  // a `git` still waiting after a failed check goes too
  // The script's folder is placed before the inherited PATH, so the host finds this `git` first.
  std::string path_variable() const { return bin_.string() + ":" + std::getenv("PATH"); }
  // Creating the gate file lets every waiting run of the script exit at once.
  void release() { std::ofstream(gate_).put('\n'); }

 private:
  std::filesystem::path gate_;
  std::filesystem::path bin_;
};

TEST(HostDispatch, ACommandWaitingOnAProgramHoldsUpNoLaterRequest) {
  TempDir data;
  HeldGit git(data);
  HostClient host{{{"XDG_DATA_HOME", data.path().string()}, {"PATH", git.path_variable()}}};
  // `git_diff` is sent without waiting and blocks while the held `git` waits.
  const auto diff = host.send("git_diff", {{"path", data.path().string()}});
  // Answered while `git_diff` still waits on its program: the request loop read it and a
  // worker ran it.
  auto later = host.call("write_clipboard_text", {{"text", "not held up"}});
  EXPECT_TRUE(later.ok) << later.error;
  // This command is sent while `git_diff` is still blocked, and its reply is awaited only after
  // the release.
  const auto after = host.send("detect_package_manager", {{"path", data.path().string()}});
  git.release();
  auto diff_reply = host.wait_reply(diff);
  ASSERT_TRUE(diff_reply.has_value());
  // The held `git` exits with status 1, so `git_diff` must answer with an error.
  EXPECT_FALSE(diff_reply->ok);
  auto after_reply = host.wait_reply(after);
  ASSERT_TRUE(after_reply.has_value());
  EXPECT_TRUE(after_reply->ok) << after_reply->error;
}

TEST_F(HostProtocol, AcceptsRequestLinesOfSeveralMebibytes) {
  std::string big(6 * 1024 * 1024, 'x');
  // A newline every 1000 bytes makes sure newlines inside a value do not split the request line.
  for (std::size_t i = 0; i < big.size(); i += 1000) big[i] = '\n';
  ASSERT_TRUE(host.call("write_clipboard_text", {{"text", big}}).ok);
  auto back = host.call("read_clipboard_text");
  ASSERT_TRUE(back.ok) << back.error;
  EXPECT_EQ(back.value.get<std::string>(), big);
}

// Each row is sent with empty arguments. An argument error is acceptable here; only an answer
// saying the command was not found fails.
TEST_F(HostProtocol, AnswersEveryCommandOfTheTable) {
  for (const auto& spec : command_table()) {
    auto id = host.send(std::string(spec.name), Json::object());
    // Browser sign-in may not answer within 2 s. In that case, the host asking to open a URL shows
    // the command was found.
    if (spec.name == "corvane_start_web_login") {
      // Browser sign-in answers only when the browser calls back, or when its wait ends; once the
      // database is open, that it was found shows in the browser it opens.
      if (auto early = host.wait_reply(id, std::chrono::seconds(2))) {
        EXPECT_EQ(early->error.find("not found"), std::string::npos) << spec.name << ": " << early->error;
      } else {
        EXPECT_TRUE(host.wait_event([](const test::HostEvent& e) { return e.name == "host-open-url"; }))
            << spec.name;
      }
      continue;
    }
    auto reply = host.wait_reply(id);
    ASSERT_TRUE(reply.has_value()) << spec.name;
    EXPECT_EQ(reply->error.find("not found"), std::string::npos) << spec.name << ": " << reply->error;
  }
}

// Closing the host's input must end it with exit status 0.
TEST_F(HostProtocol, ExitsWhenInputCloses) { EXPECT_EQ(host.close_and_wait(), 0); }

TEST_F(HostProtocol, ClipboardKeepsTextExactly) {
  // Before anything is written, a read answers with the empty-clipboard message.
  auto empty = host.call("read_clipboard_text");
  EXPECT_EQ(empty.error,
            "The clipboard contents were not available in the requested format or the clipboard is empty.");
  // The texts cover an empty string, a CRLF with a tab and a trailing space, and non-ASCII text,
  // each of which must come back byte for byte.
  for (const std::string& text : {std::string(""), std::string("line one\r\nline two\n\tend "),
                                 std::string("Grüße, こんにちは, ☃ 🚀")}) {
    ASSERT_TRUE(host.call("write_clipboard_text", {{"text", text}}).ok);
    auto back = host.call("read_clipboard_text");
    ASSERT_TRUE(back.ok) << back.error;
    EXPECT_EQ(back.value.get<std::string>(), text);
  }
}

TEST_F(HostProtocol, VoiceInputAnswersTheFixedMessage) {
  // Whatever the timeout or language, including a null timeout, the answer is the same fixed
  // refusal.
  for (const Json& args : {Json{{"timeoutSeconds", 0}}, Json{{"timeoutSeconds", 100}, {"lang", "de-DE"}},
                           Json::object(), Json{{"timeoutSeconds", nullptr}}}) {
    auto reply = host.call("speech_to_text_once", args);
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.error, "Desktop voice input currently uses Windows built-in speech recognition.");
  }
}

TEST(Voice, ClampsTheTimeout) {
  // Each pair is a given timeout and the one that must be used. Values below 3 become 3 (0 or 2
  // give 3), values above 30 become 30 (31 or `UINT64_MAX` give 30), and an absent timeout gives
  // 12.
  const std::vector<std::pair<std::optional<std::uint64_t>, std::uint64_t>> cases{
      {0, 3}, {2, 3}, {3, 3}, {10, 10}, {30, 30}, {31, 30}, {100, 30}, {UINT64_MAX, 30}, {std::nullopt, 12}};
  for (const auto& [given, want] : cases) {
    EXPECT_EQ(speech::effective_timeout_seconds(given), want) << (given ? std::to_string(*given) : "absent");
  }
}

}  // namespace
}  // namespace tandrel
