// The one-pass request reader against the usual reading: whatever it takes it must read exactly
// as parse_json_text + the stored-form writer do, and what it cannot read so it must leave.
#include <gtest/gtest.h>

#include "lib/json_text.h"
#include "lib/request_reader.h"

namespace tandrel {
namespace {

// Wraps `inner` in `depth` pairs of brackets, so the text's nesting depth equals `depth`:
// nested(2) gives "[[1]]". Passing kMaxJsonDepth or kMaxJsonDepth + 1 puts a case exactly at or
// one past the depth limit.
std::string nested(std::size_t depth, const std::string& inner = "1") {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

// One text for the fast reader, with `name` shown through SCOPED_TRACE so a failure names its
// case.
struct FormCase {
  const char* name;
  std::string text;
  bool taken;  // read by the fast reader (else left to the usual reading)
};

// Each text the fast reader takes must give, byte for byte, what to_json_text writes for
// parse_json_text's value. Texts it refuses are only checked to be refused: numbers past 64 bits
// or a double, lone surrogates, depth past the limit, and text that is not one JSON value.
TEST(RequestReader, StoredFormIsTheUsualReadingsForEveryTextItTakes) {
  const std::vector<FormCase> cases{
      {"members out of order at every depth", R"({"b": 1, "a": {"d": [2, {"y": 0, "x": 1}], "c": 3}})", true},
      {"a name given twice keeps the last", R"({"a": 1, "b": 2, "a": {"z": 1}})", true},
      {"a name given twice in order", R"({"a": 1, "a": 2})", true},
      {"three times, apart", R"({"k": 1, "a": 0, "k": 2, "b": 0, "k": 3})", true},
      {"byte order of names", R"({"é": 1, "b": 2, "B": 3, "_": 4, "": 5})", true},
      {"escapes written the library's way", R"(["\/", "\u0041", "\u00e9", "\ud83d\ude00", "\u0001\u001f", "\b\f\n\r\t", "\"\\"])", true},
      {"an escaped name", R"({"\u0062": 1, "a\"b": 2, "\n": 3})", true},
      {"NUL inside strings", R"({"a\u0000b": "c\u0000d"})", true},
      {"raw UTF-8", "[\"é ✓ 😀\"]", true},
      {"DEL stays raw", "[\"\x7f\"]", true},
      {"integers", "[0, -0, 7, -7, 9007199254740993, 9223372036854775807, -9223372036854775808, 18446744073709551615]", true},
      {"other numbers", "[0.1, 2.50, -1.5e-3, 1E5, 1e-7, 1.0, -0.0, 5e-324, 1.7976931348623157e308, 123.456e2]", true},
      {"literals and empty containers", R"([true, false, null, {}, [], "", {"a": []}])", true},
      {"blanks around and between", " \t\r\n { \"a\" : [ 1 , 2 ] } \n", true},
      {"a bare scalar", "\"just text\"", true},
      {"nested right at the limit", nested(kMaxJsonDepth), true},
      {"an integer beyond 64 bits", "[18446744073709551616, -9223372036854775809]", false},
      {"a number beyond a double", "[1e400]", false},
      {"a lone high surrogate", R"(["\ud800"])", false},
      {"a lone low surrogate", R"({"a": "x\udc00y"})", false},
      {"nested one past the limit", nested(kMaxJsonDepth + 1), false},
      {"nested far past the limit", nested(100000), false},
      {"not JSON", "{\"a\": ", false},
      {"text after the value", "{} {}", false},
      {"invalid UTF-8 in a string", "[\"\xff\"]", false},
      {"a raw control character in a string", "[\"a\nb\"]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto fast = stored_form_of_json_text(c.text);
    EXPECT_EQ(fast.has_value(), c.taken);
    // A refused text ends here; nothing requires the usual reading to refuse it too.
    if (!fast) continue;
    auto usual = parse_json_text(c.text);
    // A text the fast reader takes but the usual reading refuses fails here and prints the usual
    // reading's error.
    ASSERT_TRUE(usual.has_value()) << usual.error();
    // Equality covers member order and duplicates: {"a": 1, "b": 2, "a": {"z": 1}} must come out
    // with the last "a" kept, as the usual reading does.
    EXPECT_EQ(*fast, to_json_text(*usual));
  }
}

// The host's way of choosing: a command's row says which arguments it stores as text.
bool value_as_text(const Json& envelope, std::string_view member) {
  // A missing "cmd" reads as "", so only the "value" argument of "update_settings" is chosen for
  // stored text; every other member of every other command stays a value.
  return envelope.value("cmd", "") == "update_settings" && member == "value";
}

TEST(RequestReader, ArgumentsToStoreComeAsStoredTextAndTheRestAsValues) {
  const std::string text =
      R"({"id": 7.5, "cmd": "update_settings", "args": {"value": {"b": [1, 2], "a": "x"}, "key": "k\u00e9"},)"
      R"( "extra": {"z": 1, "y": [null]}})";
  // The third argument is called with the envelope and each argument's name to choose what is kept
  // as stored text.
  auto read = read_request_text(text, "args", value_as_text);
  ASSERT_TRUE(read.has_value());
  auto usual = parse_json_text(text);
  ASSERT_TRUE(usual.has_value());

  // The envelope must equal the usual reading without "args", so "id": 7.5 and "extra" stay as
  // plain values.
  Json envelope = *usual;
  envelope.erase("args");
  EXPECT_EQ(read->envelope, envelope);
  ASSERT_TRUE(read->args.has_value());
  ASSERT_TRUE(read->args->is_object());
  EXPECT_EQ(read->args->at("key"), "ké");
  const Json& value = read->args->at("value");
  ASSERT_TRUE(is_stored_json_argument(value));
  // The chosen argument's text is in stored form: members sorted by name and blanks dropped, so
  // {"b": [1, 2], "a": "x"} becomes {"a":"x","b":[1,2]}.
  EXPECT_EQ(stored_json_argument_text(value), R"({"a":"x","b":[1,2]})");
}

// Values compare equal across the number kinds; commands that check the kind must see the one
// the usual reading gives.
TEST(RequestReader, NumbersKeepTheKindTheUsualReadingGives) {
  // 18446744073709551615 exceeds the signed 64-bit range, and 1.5 is not an integer, so this list
  // holds more than one number kind.
  const std::string text = R"({"cmd": "x", "args": {"n": [0, 7, -7, 18446744073709551615, 1.5, 9223372036854775807]}})";
  auto read = read_request_text(text, "args", value_as_text);
  ASSERT_TRUE(read.has_value());
  auto usual = parse_json_text(text);
  ASSERT_TRUE(usual.has_value());
  const Json& fast = read->args->at("n");
  const Json& want = usual->at("args").at("n");
  ASSERT_EQ(fast.size(), want.size());
  // Comparing type() catches a kind mismatch that comparing values alone would miss.
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(fast[i].type(), want[i].type()) << want[i].dump();
}

TEST(RequestReader, ReadsEnvelopesAsTheUsualReadingDoes) {
  struct Case {
    const char* name;
    std::string text;
    bool taken;
  };
  // Depths add up across the envelope: the outer object plus nested(kMaxJsonDepth) as "id" is one
  // past the limit, and the outer object plus "args" plus nested(kMaxJsonDepth - 1) is one past as
  // well. With kMaxJsonDepth - 2, the total is exactly kMaxJsonDepth, which is still read.
  const std::vector<Case> cases{
      {"another command's value is a value", R"({"cmd": "create_task", "args": {"value": {"b": 1, "a": 2}}})", true},
      {"no arguments", R"({"id": 1, "cmd": "get_settings"})", true},
      {"arguments that are not an object", R"({"id": 1, "cmd": "update_settings", "args": [1, {"b": 1, "a": 2}]})", true},
      {"null arguments", R"({"id": 1, "cmd": "update_settings", "args": null})", true},
      {"arguments given twice: the last counts", R"({"cmd": "update_settings", "args": {"key": "a"}, "args": {"key": "b"}})", true},
      {"a member given twice in the arguments", R"({"cmd": "create_task", "args": {"p": 1, "p": {"b": 1, "a": 2}}})", true},
      {"a deep id", R"({"id": )" + nested(kMaxJsonDepth) + R"(, "cmd": "x"})", false},
      {"a deep argument", R"({"cmd": "create_task", "args": {"payload": )" + nested(kMaxJsonDepth - 1) + "}}", false},
      {"an argument right at the limit", R"({"cmd": "create_task", "args": {"payload": )" + nested(kMaxJsonDepth - 2) + "}}", true},
      {"not an object", "[1, 2]", false},
      {"not JSON", "{\"cmd\": ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_request_text(c.text, "args", value_as_text);
    EXPECT_EQ(read.has_value(), c.taken);
    if (!read) continue;
    auto usual = parse_json_text(c.text);
    ASSERT_TRUE(usual.has_value()) << usual.error();
    Json envelope = *usual;
    envelope.erase("args");
    EXPECT_EQ(read->envelope, envelope);
    auto args = usual->find("args");
    // "args" counts as present even when null, so read->args must exist exactly when the usual
    // reading has the member.
    ASSERT_EQ(read->args.has_value(), args != usual->end());
    if (!read->args) continue;
    // Only when a "value" argument may have been kept as stored text is value equality skipped;
    // there its form was already checked above.
    if (!args->is_object() || usual->value("cmd", "") != "update_settings") {
      EXPECT_EQ(*read->args, *args);
    }
  }
}

}  // namespace
}  // namespace tandrel
