// JSON text at the edges: lone surrogate escapes and invalid UTF-8.
#include <gtest/gtest.h>

#include "lib/json_text.h"
#include "lib/utf8.h"

namespace tandrel {
namespace {

TEST(JsonText, LoneSurrogateEscapesBecomeReplacementCharacters) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {R"(["\ud800"])", "\xEF\xBF\xBD"},
      {R"(["a\udc00b"])", "a\xEF\xBF\xBD" "b"},
      {R"(["\ud83d\ude80"])", "\xF0\x9F\x9A\x80"},             // a proper pair stays
      {R"(["\ud83d\ud83d\ude80"])", "\xEF\xBF\xBD\xF0\x9F\x9A\x80"},
      {R"(["\\ud800"])", "\\ud800"},                          // an escaped backslash, not an escape
      {R"(["x\ud800"])", "x\xEF\xBF\xBD"},
  };
  for (const auto& [text, want] : cases) {
    auto parsed = parse_json_text(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ((*parsed)[0].get<std::string>(), want) << text;
  }
  EXPECT_FALSE(parse_json_text("{").has_value());
}

// Stored text answered as it stands must be text the reader takes whole, on one line.
TEST(JsonText, OneLineJsonTextIsWhatTheStoredReaderTakesOnOneLine) {
  const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  const std::vector<std::pair<std::string, bool>> cases{
      {R"({"a":[1,2.5,"x"],"b":null,"c":true})", true},
      {R"( { "b" : 1, "a" : [1, 2] } )", true},
      {" 42 ", true},
      {R"("caf\u00e9 \ud83d\ude80")", true},
      {"\"caf\xC3\xA9\"", true},
      {nested(kMaxJsonDepth), true},
      {nested(kMaxJsonDepth + 1), false},
      {"{\n\"a\": 1\n}", false},             // valid, but not one line
      {"[1,\r2]", false},
      {std::string("[1]\0[2]", 7), false},    // the reader would stop at the NUL
      {R"(["\ud800"])", false},               // a lone surrogate: the stored reader refuses it
      {"\"bad \xFF byte\"", false},
      {R"({"a":1)", false},
      {R"({"a":1} {"b":2})", false},
      {"hello", false},
      {"", false},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(is_one_line_json_text(text), want) << text.substr(0, 60);
    if (want) {
      EXPECT_TRUE(parse_stored_json_text(text).has_value()) << text.substr(0, 60);
    }
  }
}

// The text written for ordered documents (replies, events) is the library's own, byte for byte,
// escapes and replaced invalid bytes included.
TEST(JsonText, OrderedTextIsTheLibrarysOwn) {
  std::string controls;
  for (int c = 0; c < 0x20; ++c) controls += static_cast<char>(c);
  const std::vector<OrderedJson> cases{
      OrderedJson("plain terminal text, 100% ASCII"),
      OrderedJson(controls + "\x7f\"\\/"),
      OrderedJson("\x1b[31mred\x1b[0m\r\n"),
      OrderedJson("caf\xC3\xA9 \xE2\x94\x80 \xF0\x9F\x98\x80"),
      OrderedJson("bad \xFF byte and a cut \xE2\x94"),
      OrderedJson::parse(R"({"paneId":"p","data":"a\u0000b","processId":7,"n":null,"ok":true,"x":1.5,"neg":-3})"),
      OrderedJson::parse(R"({"nested":{"list":[1,"two",[],{}],"empty":""},"first":"k"})"),
      OrderedJson::object({{"ke\xFFy", "value"}}),
      OrderedJson::array(),
      OrderedJson(nullptr),
  };
  for (const auto& value : cases) {
    EXPECT_EQ(to_json_text(value), value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace)) << value.dump(-1, ' ', true, OrderedJson::error_handler_t::replace);
  }
}

TEST(Utf8, LossyConversionAndCompletePrefix) {
  EXPECT_EQ(to_valid_utf8("ok \xE2\x94\x80"), "ok \xE2\x94\x80");
  EXPECT_EQ(to_valid_utf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(to_valid_utf8("\xE2\x94"), "\xEF\xBF\xBD");  // one maximal subpart, one replacement
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));           // an encoded surrogate
  EXPECT_EQ(to_json_text(Json("\xC3")), "\"\xEF\xBF\xBD\"");

  const std::vector<std::pair<std::string, std::size_t>> prefixes{
      {"abc", 3}, {"ab\xE2", 2}, {"ab\xE2\x94", 2}, {"ab\xE2\x94\x80", 5},
      {"\xF0\x9F\x9A", 0}, {"a\xFF", 2}, {"a\x80", 2}, {"", 0}, {"a\xC3", 1},
  };
  for (const auto& [bytes, want] : prefixes) EXPECT_EQ(complete_utf8_prefix(bytes), want);
}

}  // namespace
}  // namespace tandrel
