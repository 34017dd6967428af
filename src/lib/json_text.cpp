#include "lib/json_text.h"

#include <cctype>

#include "lib/fill.h"
#include "lib/utf8.h"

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

namespace {

// The library's own tree builder with a depth check on every opening bracket. What nests deeper
// than the limit is never built: it is skipped and a null stands in its place, so the rest of
// the value (a request's id) can still be read. The parser itself keeps its nesting on a heap
// stack, never on the thread's.
class DepthLimitedBuilder : public nlohmann::detail::json_sax_dom_parser<Json> {
  using Base = nlohmann::detail::json_sax_dom_parser<Json>;

 public:
  explicit DepthLimitedBuilder(Json& root) : Base(root, /*allow_exceptions=*/false) {}

  bool null() { return skipping() || Base::null(); }
  bool boolean(bool v) { return skipping() || Base::boolean(v); }
  bool number_integer(Json::number_integer_t v) { return skipping() || Base::number_integer(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return skipping() || Base::number_unsigned(v); }
  bool number_float(Json::number_float_t v, const Json::string_t& text) {
    return skipping() || Base::number_float(v, text);
  }
  bool string(Json::string_t& v) { return skipping() || Base::string(v); }
  bool binary(Json::binary_t& v) { return skipping() || Base::binary(v); }
  bool key(Json::string_t& v) { return skipping() || Base::key(v); }

  bool start_object(std::size_t elements) { return open() || Base::start_object(elements); }
  bool end_object() { return close() || Base::end_object(); }
  bool start_array(std::size_t elements) { return open() || Base::start_array(elements); }
  bool end_array() { return close() || Base::end_array(); }

  bool cut() const { return cut_; }

 private:
  bool skipping() const { return depth_ > kMaxJsonDepth; }

  // True when the container is skipped rather than built.
  bool open() {
    ++depth_;
    if (!skipping()) return false;
    cut_ = true;
    return true;
  }
  bool close() {
    if (!skipping()) {
      --depth_;
      return false;
    }
    --depth_;
    // The outermost skipped container ends: its placeholder takes its place.
    return skipping() || Base::null();
  }

  std::size_t depth_ = 0;
  bool cut_ = false;
};

Result<JsonOutline> parse_outline(std::string_view text, bool mend) {
  std::string mended;
  // Most texts hold no \u escape at all; the byte search is far cheaper than the full scan.
  if (mend && text.find("\\u") != std::string_view::npos && mend_lone_surrogates(text, mended)) text = mended;
  // The library's reader takes a NUL byte for the end of the text, reading `{...}\0tail` as
  // `{...}`; JSON text never holds one.
  if (text.find('\0') != std::string_view::npos) return fail("request is not valid JSON");
  JsonOutline outline;
  DepthLimitedBuilder builder(outline.value);
  const bool parsed = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                                      /*strict=*/true, /*ignore_comments=*/false);
  if (!parsed || builder.is_errored()) return fail("request is not valid JSON");
  outline.cut = builder.cut();
  return outline;
}

// Reads a text through without building anything, refusing it past kMaxJsonDepth.
class DepthCheck : public nlohmann::json_sax<Json> {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool key(string_t&) override { return true; }
  bool start_object(std::size_t) override { return ++depth_ <= kMaxJsonDepth; }
  bool end_object() override { return --depth_, true; }
  bool start_array(std::size_t) override { return ++depth_ <= kMaxJsonDepth; }
  bool end_array() override { return --depth_, true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  std::size_t depth_ = 0;
};

Result<Json> whole_value(Result<JsonOutline> outline) {
  if (!outline) return fail(std::move(outline.error()));
  if (outline->cut) return fail(json_too_deep_text());
  return std::move(outline->value);
}

// Mark binary values as JSON text to splice into a reply, or stored text of an argument;
// nothing else in the process uses binary values.
constexpr std::uint8_t kSplicedJsonSubtype = 0x4a;
constexpr std::uint8_t kStoredArgumentSubtype = 0x53;

}  // namespace

std::string json_too_deep_text() { return fill("JSON nested deeper than {} levels", kMaxJsonDepth); }

Result<JsonOutline> parse_json_outline(std::string_view text) { return parse_outline(text, true); }

Result<Json> parse_json_text(std::string_view text) { return whole_value(parse_outline(text, true)); }

bool is_one_line_json_text(std::string_view text) {
  // A line break between tokens would end a JSON line early; a NUL byte ends the library's read.
  if (text.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos) return false;
  DepthCheck check;
  return Json::sax_parse(text.begin(), text.end(), &check, nlohmann::json::input_format_t::json, /*strict=*/true,
                         /*ignore_comments=*/false);
}

Result<Json> parse_stored_json_text(std::string_view text) { return whole_value(parse_outline(text, false)); }

bool has_lone_surrogate_escape(std::string_view text) {
  if (text.find("\\u") == std::string_view::npos) return false;
  std::string mended;
  return mend_lone_surrogates(text, mended);
}

Json stored_json_argument(std::string text) {
  return Json::binary(std::vector<std::uint8_t>(text.begin(), text.end()), kStoredArgumentSubtype);
}

bool is_stored_json_argument(const Json& value) {
  return value.is_binary() && value.get_binary().has_subtype() &&
         value.get_binary().subtype() == kStoredArgumentSubtype;
}

std::string_view stored_json_argument_text(const Json& value) {
  const auto& bytes = value.get_binary();
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

Json parse_json_or_discarded(std::string_view text) {
  auto value = parse_stored_json_text(text);
  return value ? std::move(*value) : Json(Json::value_t::discarded);
}

OrderedJson spliced_json(std::vector<std::uint8_t> text) {
  return OrderedJson::binary(std::move(text), kSplicedJsonSubtype);
}

bool is_spliced_json(const OrderedJson& value) {
  return value.is_binary() && value.get_binary().has_subtype() && value.get_binary().subtype() == kSplicedJsonSubtype;
}

void append_reply_value(std::string& out, const OrderedJson& value) {
  if (is_spliced_json(value)) {
    const auto& bytes = value.get_binary();
    out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return;
  }
  out.append(to_json_text(value));
}

std::string to_json_text(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

namespace {

// Appends `text` as a JSON string exactly as the library writes it, copying the runs that need
// no escape in one step: terminal output is mostly such runs, and escaping it byte by byte was
// a fifth of the host's time under flood. Text that is not valid UTF-8 goes to the library,
// which replaces what is invalid.
void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  const std::size_t start = out.size();
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  std::size_t run = 0;
  bool beyond_ascii = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) beyond_ascii = true;
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
  }
  out.append(text.data() + run, text.size() - run);
  out += '"';
  if (beyond_ascii && !is_valid_utf8(text)) {
    out.resize(start);
    out += OrderedJson(std::string(text)).dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
  }
}

}  // namespace

void append_json_string_text(std::string& out, std::string_view text) { append_json_string(out, text); }

namespace {

void append_json_text(std::string& out, const OrderedJson& value) {
  if (value.is_string()) {
    return append_json_string(out, value.get_ref<const std::string&>());
  } else if (value.is_object()) {
    out += '{';
    bool first = true;
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (!first) out += ',';
      first = false;
      append_json_string(out, it.key());
      out += ':';
      append_json_text(out, *it);
    }
    out += '}';
    return;
  } else if (value.is_array()) {
    out += '[';
    bool first = true;
    for (const auto& item : value) {
      if (!first) out += ',';
      first = false;
      append_json_text(out, item);
    }
    out += ']';
    return;
  }
  out += value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

}  // namespace

std::string to_json_text(const Json& value, std::size_t expected_size) {
  std::string out;
  out.reserve(expected_size);
  nlohmann::detail::serializer<Json> writer(nlohmann::detail::output_adapter<char>(out), ' ',
                                            Json::error_handler_t::replace);
  writer.dump(value, /*pretty_print=*/false, /*ensure_ascii=*/false, /*indent_step=*/0);
  return out;
}

std::string to_json_text(const OrderedJson& value) {
  std::string out;
  append_json_text(out, value);
  return out;
}

}  // namespace tandrel
