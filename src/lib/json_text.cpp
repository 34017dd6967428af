#include "lib/json_text.h"

#include <cctype>

#include "lib/fill.h"

namespace tandrel {

namespace {

bool hex4(std::string_view s, std::size_t at, unsigned& out) {
  if (at + 4 > s.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    const char c = s[i];
    unsigned d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return false;
    out = out * 16 + d;
  }
  return true;
}

// Rewrites escapes of unpaired surrogates inside string literals as "\ufffd". Returns the
// text unchanged (no copy needed) when none is found.
bool mend_lone_surrogates(std::string_view text, std::string& out) {
  bool changed = false;
  bool in_string = false;
  std::size_t copied = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!in_string) {
      if (c == '"') in_string = true;
      continue;
    }
    if (c == '"') {
      in_string = false;
      continue;
    }
    if (c != '\\' || i + 1 >= text.size()) continue;
    if (text[i + 1] != 'u') {
      ++i;  // skip the escaped character
      continue;
    }
    unsigned unit;
    if (!hex4(text, i + 2, unit)) continue;
    const std::size_t end = i + 6;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      unsigned low;
      if (end + 1 < text.size() && text[end] == '\\' && text[end + 1] == 'u' && hex4(text, end + 2, low) &&
          low >= 0xDC00 && low <= 0xDFFF) {
        i = end + 5;  // a proper pair
        continue;
      }
    } else if (!(unit >= 0xDC00 && unit <= 0xDFFF)) {
      i = end - 1;
      continue;
    }
    out.append(text.substr(copied, i - copied));
    out.append("\\ufffd");
    copied = end;
    changed = true;
    i = end - 1;
  }
  if (changed) out.append(text.substr(copied));
  return changed;
}

}  // namespace

std::string describe_json_value(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fill("boolean `{}`", v.get<bool>() ? "true" : "false");
    case Json::value_t::number_integer: return fill("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_unsigned: return fill("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_float: return fill("floating point `{}`", v.dump());
    case Json::value_t::string: return fill("string {}", v.dump());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    case Json::value_t::binary: return "byte array";
    case Json::value_t::discarded: return "discarded value";
  }
  return "unknown value";
}

Result<std::optional<std::string>> optional_text_member(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return fail(fill("invalid type: {}, expected a string", describe_json_value(*it)));
  return std::optional<std::string>{it->get<std::string>()};
}

Result<std::optional<bool>> optional_bool_member(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<bool>{};
  if (!it->is_boolean()) return fail(fill("invalid type: {}, expected a boolean", describe_json_value(*it)));
  return std::optional<bool>{it->get<bool>()};
}

Result<Json> parse_json_text(std::string_view text) {
  std::string mended;
  if (mend_lone_surrogates(text, mended)) text = mended;
  Json value = Json::parse(text.begin(), text.end(), nullptr, false);
  if (value.is_discarded()) return fail("request is not valid JSON");
  return value;
}

std::string to_json_text(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string to_json_text(const OrderedJson& value) {
  return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

}  // namespace tandrel
