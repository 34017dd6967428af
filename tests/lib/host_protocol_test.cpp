// The headless host's JSON-lines protocol, and the clipboard and voice commands through it.
#include <gtest/gtest.h>

#include <set>

#include "lib/command_table.h"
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

TEST_F(HostProtocol, ConcurrentRequestsAreEachAnsweredWithTheirOwnId) {
  std::map<std::int64_t, std::string> expected;
  for (int i = 0; i < 150; ++i) {
    switch (i % 3) {
      case 0: expected[host.send("speech_to_text_once", {{"timeoutSeconds", i}})] = "voice"; break;
      case 1: expected[host.send("get_cwd", Json::object())] = "invalid"; break;
      case 2: expected[host.send(std::string("unknown_") + std::to_string(i))] = "unknown_" + std::to_string(i); break;
    }
  }
  for (const auto& [id, kind] : expected) {
    auto reply = host.wait_reply(id);
    ASSERT_TRUE(reply.has_value()) << id;
    ASSERT_FALSE(reply->ok);
    if (kind == "voice") EXPECT_EQ(reply->error, speech::kNoRecognizer);
    else if (kind == "invalid") EXPECT_NE(reply->error.find("missing required key paneId"), std::string::npos);
    else EXPECT_EQ(reply->error, "Command " + kind + " not found");
  }
}

TEST_F(HostProtocol, MalformedLinesAreRefusedAndTheHostGoesOn) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"this is not json", "Malformed request: not valid JSON"},
      {"[1, 2, 3]", "Malformed request: expected a JSON object"},
      {R"({"id": 41})", "Malformed request: \"cmd\" must be a string"},
      {R"({"id": 42, "cmd": 7})", "Malformed request: \"cmd\" must be a string"},
  };
  for (const auto& [line, _] : cases) host.send_line(line);
  auto ok = host.call("write_clipboard_text", {{"text", "still here"}});
  EXPECT_TRUE(ok.ok) << ok.error;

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

TEST_F(HostProtocol, AcceptsRequestLinesOfSeveralMebibytes) {
  std::string big(6 * 1024 * 1024, 'x');
  for (std::size_t i = 0; i < big.size(); i += 1000) big[i] = '\n';
  ASSERT_TRUE(host.call("write_clipboard_text", {{"text", big}}).ok);
  auto back = host.call("read_clipboard_text");
  ASSERT_TRUE(back.ok) << back.error;
  EXPECT_EQ(back.value.get<std::string>(), big);
}

TEST_F(HostProtocol, AnswersEveryCommandOfTheTable) {
  for (const auto& spec : command_table()) {
    auto id = host.send(std::string(spec.name), Json::object());
    auto reply = host.wait_reply(id);
    ASSERT_TRUE(reply.has_value()) << spec.name;
    EXPECT_EQ(reply->error.find("not found"), std::string::npos) << spec.name << ": " << reply->error;
  }
}

TEST_F(HostProtocol, ExitsWhenInputCloses) { EXPECT_EQ(host.close_and_wait(), 0); }

TEST_F(HostProtocol, ClipboardKeepsTextExactly) {
  auto empty = host.call("read_clipboard_text");
  EXPECT_EQ(empty.error,
            "The clipboard contents were not available in the requested format or the clipboard is empty.");
  for (const std::string& text : {std::string(""), std::string("line one\r\nline two\n\tend "),
                                 std::string("Grüße, こんにちは, ☃ 🚀")}) {
    ASSERT_TRUE(host.call("write_clipboard_text", {{"text", text}}).ok);
    auto back = host.call("read_clipboard_text");
    ASSERT_TRUE(back.ok) << back.error;
    EXPECT_EQ(back.value.get<std::string>(), text);
  }
}

TEST_F(HostProtocol, VoiceInputAnswersTheFixedMessage) {
  for (const Json& args : {Json{{"timeoutSeconds", 0}}, Json{{"timeoutSeconds", 100}, {"lang", "de-DE"}},
                           Json::object(), Json{{"timeoutSeconds", nullptr}}}) {
    auto reply = host.call("speech_to_text_once", args);
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.error, "Desktop voice input currently uses Windows built-in speech recognition.");
  }
}

TEST(Voice, ClampsTheTimeout) {
  const std::vector<std::pair<std::optional<std::uint64_t>, std::uint64_t>> cases{
      {0, 3}, {2, 3}, {3, 3}, {10, 10}, {30, 30}, {31, 30}, {100, 30}, {UINT64_MAX, 30}, {std::nullopt, 12}};
  for (const auto& [given, want] : cases) {
    EXPECT_EQ(speech::effective_timeout_seconds(given), want) << (given ? std::to_string(*given) : "absent");
  }
}

}  // namespace
}  // namespace tandrel
