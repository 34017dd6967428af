// The checks of the command channel, message by message: the secret, the sender's address, the
// message's form, and the permission set of window operations.
#include <gtest/gtest.h>

#include <set>

#include "app/command_table.h"
#include "lib/json_text.h"
#include "platform/gtk/bridge.h"

namespace tandrel::gtk {
namespace {

// The sender address of the app's own page, used wherever a message is meant to be accepted; the
// refusal cases pass other senders instead.
constexpr const char* kPage = "tandrel://app/index.html";

// Builds a message as the page would post it: copies `rest`, sets its `secret` member (overwriting
// any already there) and returns the JSON text.
std::string message(const std::string& secret, const Json& rest) {
  Json m = rest;
  m["secret"] = secret;
  return m.dump();
}

TEST(DesktopBridge, RunSecretsAreLongAndFresh) {
  const std::string a = make_run_secret(), b = make_run_secret();
  EXPECT_EQ(a.size(), 64u);
  // npos here means every character is a lowercase hex digit; together with the size of 64 and two
  // calls giving different values, this shows a fresh secret on each call.
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
}

TEST(DesktopBridge, AMessageFromTheAppsPageWithTheSecretIsRead) {
  const std::string secret = make_run_secret();
  // An invoke message takes its name from `cmd`, and `args` is handed on as the command's
  // arguments.
  auto read = read_bridge_message(
      message(secret, {{"kind", "invoke"}, {"cmd", "get_cwd"}, {"args", {{"paneId", "p1"}}}}), secret, kPage);
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->kind, MessageKind::Invoke);
  EXPECT_EQ(read->name, "get_cwd");
  EXPECT_EQ(read->args, Json({{"paneId", "p1"}}));

  // A window message takes its name from `op`. A fragment after the page address still counts as
  // the app's page, and a message without `args` reads as an empty object.
  read = read_bridge_message(message(secret, {{"kind", "window"}, {"op", "minimize"}}), secret,
                             "tandrel://app/index.html#/settings");
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->kind, MessageKind::Window);
  EXPECT_EQ(read->name, "minimize");
  EXPECT_EQ(read->args, Json::object());
}

// A save as the page writes it (its own member order, a name given twice, escapes) reaches the
// command as the stored text, whichever way the message could be read.
TEST(DesktopBridge, AValueToStoreReachesTheCommandInStoredForm) {
  const std::string secret = make_run_secret();
  struct Case {
    const char* name;
    std::string value;   // the value's text inside the message
    std::string stored;  // the text the command stores
  };
  const std::vector<Case> cases{
      {"members in the page's order", R"({"view":"tasks","tasks":[{"title":"t","id":"1"}]})",
       R"({"tasks":[{"id":"1","title":"t"}],"view":"tasks"})"},
      {"a name given twice keeps the last", R"({"theme":"light","theme":"dark"})", R"({"theme":"dark"})"},
      {"a lone surrogate is mended", R"({"note":"cut \ud83d"})", "{\"note\":\"cut \xef\xbf\xbd\"}"},
      {"a scalar", "12.50", "12.5"},
  };
  // The cases rely on update_settings being in the command table; its spec is what take_arguments
  // checks the read arguments against.
  const CommandSpec* spec = find_command("update_settings");
  ASSERT_NE(spec, nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built by hand rather than through Json, so the value's text keeps its member order, repeated
    // names and escapes until read_bridge_message parses it.
    const std::string text = R"({"kind":"invoke","cmd":"update_settings","args":{"key":"k","value":)" + c.value +
                             R"(},"secret":")" + secret + "\"}";
    auto read = read_bridge_message(text, secret, kPage);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(read->name, "update_settings");
    auto taken = take_arguments(*spec, read->args, false);
    ASSERT_TRUE(taken.has_value()) << taken.error();
    EXPECT_EQ(taken->at("key"), "k");
    ASSERT_TRUE(is_stored_json_argument(taken->at("value")));
    // Traced: 12.50 is stored as 12.5, and {"view",…,"tasks"} as {"tasks",…,"view"}, with the
    // members inside each task ordered as id, title.
    EXPECT_EQ(stored_json_argument_text(taken->at("value")), c.stored);
  }
  // Only commands that store a value take it as text; a window operation's arguments stay values.
  auto window = read_bridge_message(
      R"({"kind":"window","op":"setPosition","args":{"value":{"b":1,"a":2}},"secret":")" + secret + "\"}", secret,
      kPage);
  ASSERT_TRUE(window.has_value()) << window.error();
  // Json equality ignores member order, so this checks only that the window arguments arrive as a
  // parsed value with both members.
  EXPECT_EQ(window->args, Json({{"value", {{"a", 2}, {"b", 1}}}}));
}

TEST(DesktopBridge, LoneSurrogateEscapesBecomeReplacementCharacters) {
  const std::string secret = make_run_secret();
  // The secret comes first here, so its place among the members does not matter.
  const std::string text = R"({"secret":")" + secret +
                           R"(","kind":"invoke","cmd":"write_clipboard_text","args":{"text":"a\ud83db\udc00"}})";
  auto read = read_bridge_message(text, secret, kPage);
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->args["text"], "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
}

TEST(DesktopBridge, EverythingElseIsRefused) {
  const std::string secret = make_run_secret();
  const Json invoke = {{"kind", "invoke"}, {"cmd", "read_clipboard_text"}, {"args", Json::object()}};
  struct Case {
    const char* why;
    std::string text;
    std::string sender;
  };
  std::string wrong = secret;
  // Only the last character differs, flipped between '0' and '1', so the wrong secret differs from
  // the real one whatever that character was.
  wrong.back() = wrong.back() == '0' ? '1' : '0';
  // Each case fails a single check. All of them must get the same text, so the reply never says
  // which check failed.
  const Case cases[] = {
      {"no secret", invoke.dump(), kPage},
      {"wrong secret", message(wrong, invoke), kPage},
      {"secret prefix", message(secret.substr(0, 63), invoke), kPage},
      {"empty secret", message("", invoke), kPage},
      {"secret not a string", [&] { Json m = invoke; m["secret"] = 1; return m.dump(); }(), kPage},
      {"sender on another site", message(secret, invoke), "https://example.com/"},
      {"sender on a look-alike host", message(secret, invoke), "tandrel://app.example.com/index.html"},
      {"sender without address", message(secret, invoke), ""},
      {"not JSON", "invoke read_clipboard_text", kPage},
      {"not an object", "[1,2]", kPage},
      {"unknown kind", message(secret, {{"kind", "eval"}, {"cmd", "x"}}), kPage},
      {"no command", message(secret, {{"kind", "invoke"}}), kPage},
      {"command not text", message(secret, {{"kind", "invoke"}, {"cmd", 7}}), kPage},
      {"no operation", message(secret, {{"kind", "window"}, {"cmd", "close"}}), kPage},
  };
  for (const auto& c : cases) {
    auto read = read_bridge_message(c.text, secret, c.sender);
    ASSERT_FALSE(read.has_value()) << c.why;
    EXPECT_EQ(read.error(), "Request refused") << c.why;
  }
}

// A page of the app that posts a value nested too deep is told so; nothing recursive sees it, and
// a page elsewhere still learns nothing.
TEST(DesktopBridge, MessagesNestedTooDeepAreRefusedWithTheLimit) {
  const std::string secret = make_run_secret();
  auto with_value = [&](const std::string& value) {
    return R"({"secret":")" + secret + R"(","kind":"invoke","cmd":"update_settings","args":{"key":"k","value":)" + value +
           "}}";
  };
  // 100000 nested arrays, far past the limit. The error names the limit only to the app's page.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  auto read = read_bridge_message(with_value(deep), secret, kPage);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), "JSON nested deeper than 512 levels");
  // The same message from another sender gets the generic refusal instead of the depth error.
  read = read_bridge_message(with_value(deep), secret, "https://example.com/");
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), "Request refused");
  // The message is the first level and `args` the second: the value may nest 510 more.
  read = read_bridge_message(with_value(std::string(510, '[') + std::string(510, ']')), secret, kPage);
  // Accepted: 510 arrays inside message and args put the deepest at level 512, the limit itself.
  ASSERT_TRUE(read.has_value()) << read.error();
}

TEST(DesktopBridge, SplicedTextGoesIntoTheReplyAsItStands) {
  const std::string stored = R"({"theme":"dark","workspaceState":{"a":[1,2]}})";
  // reply_text writes the spliced bytes in place as the `ok` member, so the stored text's order
  // and spacing reach the page unchanged; accept checks that the whole reply still parses.
  const auto reply = reply_text(spliced_json(std::vector<std::uint8_t>(stored.begin(), stored.end())));
  EXPECT_EQ(reply, R"({"ok":)" + stored + "}");
  EXPECT_TRUE(Json::accept(reply));
}

// A command's reply is handed to the page from a buffer of its own; its text is the reply's.
TEST(DesktopBridge, ReplyBytesAreTheReplyText) {
  // The é makes the bytes non-ASCII UTF-8. Among the cases below are a megabyte-long value and an
  // error.
  const std::string stored = R"({"theme":"dark","workspaceState":{"a":[1,2,"é"]}})";
  auto spliced = [](const std::string& text) { return spliced_json(std::vector<std::uint8_t>(text.begin(), text.end())); };
  const std::pair<const char*, std::expected<OrderedJson, std::string>> cases[] = {
      {"spliced settings", spliced(stored)},
      {"spliced empty object", spliced("{}")},
      {"a megabyte spliced", spliced(R"({"w":")" + std::string(1 << 20, 'w') + R"("})")},
      {"a value", OrderedJson{{"b", 1}, {"a", "x\ny"}}},
      {"null", OrderedJson(nullptr)},
      {"an error", std::unexpected<std::string>("Database is still initializing")},
  };
  for (const auto& [name, result] : cases) {
    SCOPED_TRACE(name);
    const std::vector<std::uint8_t> bytes = reply_bytes(result);
    // Compared with == so that a failure does not print a megabyte of text.
    EXPECT_TRUE(std::string(bytes.begin(), bytes.end()) == reply_text(result));
  }
}

TEST(DesktopBridge, RepliesCarryTheValueOrTheMessage) {
  // OrderedJson keeps insertion order, so "b" stays before "a" in the reply.
  EXPECT_EQ(reply_text(OrderedJson{{"b", 1}, {"a", 2}}), R"({"ok":{"b":1,"a":2}})");
  EXPECT_EQ(reply_text(OrderedJson(nullptr)), R"({"ok":null})");
  // A failed result is sent as an `error` member holding the message, with no `ok` member.
  EXPECT_EQ(reply_text(std::unexpected<std::string>("Database is still initializing")),
            R"({"error":"Database is still initializing"})");
}

TEST(DesktopBridge, ThePermissionSetIsFixed) {
  // The twenty operations that must all be recognised.
  const std::set<std::string> allowed = {
      "close", "hide", "show", "minimize", "toggleMaximize", "isMaximized", "startDragging", "setFocus",
      "setPosition", "setAlwaysOnTop", "setQuietPanes", "webviewCreate", "webviewNavigate", "webviewSetBounds", "webviewShow",
      "webviewHide", "webviewClose", "webviewBack", "webviewForward", "webviewReload"};
  for (const auto& name : allowed) EXPECT_TRUE(window_op_named(name).has_value()) << name;
  // Names match exactly. A different case, a trailing space, snake_case, the empty name and
  // unlisted operations are all refused.
  for (const char* name : {"setTitle", "setSize", "setFocusable", "emit", "Close", "close ", "", "toggle_maximize",
                           "webviewEval", "print"}) {
    EXPECT_FALSE(window_op_named(name).has_value()) << name;
  }
  // The refusal text names the operation that was asked for.
  EXPECT_EQ(window_op_refused("setTitle"), "Window operation setTitle is not allowed");
}

TEST(DesktopBridge, TheScriptKeepsTheSecretOutOfWhatThePageCanRead) {
  const std::string secret = make_run_secret();
  const std::string script = bridge_script("voice-overlay", secret, "__tandrel_event_x");
  // The label is written into the script as a quoted string literal.
  EXPECT_NE(script.find("\"voice-overlay\""), std::string::npos);
  // Appears once, as the closure's constant.
  const auto at = script.find(secret);
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(script.find(secret, at + 1), std::string::npos);
  EXPECT_EQ(script.find('@'), std::string::npos);
}

}  // namespace
}  // namespace tandrel::gtk
