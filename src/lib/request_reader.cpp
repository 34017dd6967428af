#include "lib/request_reader.h"

#include <simdjson.h>

#include <algorithm>
#include <charconv>
#include <vector>

#include "lib/json_text.h"

namespace tandrel {

namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

// The value's container or scalar, read into a value of its own: a reference into the
// library's result wrapper would die with it.
template <typename T>
T as(element value) {
  T out{};
  // Called only after the type was matched, so it cannot fail.
  [[maybe_unused]] const auto error = value.get(out);
  return out;
}

// The reader's own nesting bound sits a little above the process's limit, so that text nested
// right at the limit is read here and text beyond it is refused by the reader itself or by the
// depth checks below; either way it goes to the usual reading, which refuses it in its words.
constexpr std::size_t kReaderDepth = kMaxJsonDepth + 8;

// Appends the stored form of one value. False when the value nests deeper than the limit.
bool append_stored(std::string& out, element value, std::size_t depth) {
  switch (value.type()) {
    case element_type::OBJECT: {
      if (++depth > kMaxJsonDepth) return false;
      const auto object = as<simdjson::dom::object>(value);
      std::vector<std::pair<std::string_view, element>> members;
      members.reserve(object.size());
      bool ordered = true;
      for (auto field : object) {
        if (!members.empty() && !(members.back().first < field.key)) ordered = false;
        members.emplace_back(field.key, field.value);
      }
      if (!ordered) {
        // Stored objects keep their members in ascending byte order of their names, and of a
        // name given twice the last one counts, as when the text is built into a value.
        std::stable_sort(members.begin(), members.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        std::vector<std::pair<std::string_view, element>> kept;
        kept.reserve(members.size());
        for (auto& member : members) {
          if (!kept.empty() && kept.back().first == member.first) kept.back() = member;
          else kept.push_back(member);
        }
        members.swap(kept);
      }
      out += '{';
      bool first = true;
      for (const auto& [key, item] : members) {
        if (!first) out += ',';
        first = false;
        append_json_string_text(out, key);
        out += ':';
        if (!append_stored(out, item, depth)) return false;
      }
      out += '}';
      return true;
    }
    case element_type::ARRAY: {
      if (++depth > kMaxJsonDepth) return false;
      out += '[';
      bool first = true;
      for (element item : as<simdjson::dom::array>(value)) {
        if (!first) out += ',';
        first = false;
        if (!append_stored(out, item, depth)) return false;
      }
      out += ']';
      return true;
    }
    case element_type::STRING:
      append_json_string_text(out, as<std::string_view>(value));
      return true;
    case element_type::INT64:
    case element_type::UINT64: {
      char digits[24];
      const auto written = value.type() == element_type::INT64
                               ? std::to_chars(digits, digits + sizeof digits, as<std::int64_t>(value))
                               : std::to_chars(digits, digits + sizeof digits, as<std::uint64_t>(value));
      out.append(digits, written.ptr);
      return true;
    }
    case element_type::DOUBLE:
      // The library's own number writer, so a stored number reads as it always did.
      out += to_json_text(Json(as<double>(value)));
      return true;
    case element_type::BOOL:
      out += as<bool>(value) ? "true" : "false";
      return true;
    case element_type::NULL_VALUE:
      out += "null";
      return true;
  }
  return false;
}

// Builds one value as the usual reading would. False when it nests deeper than the limit.
bool build_value(Json& out, element value, std::size_t depth) {
  switch (value.type()) {
    case element_type::OBJECT: {
      if (++depth > kMaxJsonDepth) return false;
      out = Json::object();
      for (auto field : as<simdjson::dom::object>(value)) {
        // Of a name given twice the last one counts.
        Json& slot = out[std::string(field.key)];
        slot = Json();
        if (!build_value(slot, field.value, depth)) return false;
      }
      return true;
    }
    case element_type::ARRAY: {
      if (++depth > kMaxJsonDepth) return false;
      out = Json::array();
      for (element item : as<simdjson::dom::array>(value)) {
        out.push_back(Json());
        if (!build_value(out.back(), item, depth)) return false;
      }
      return true;
    }
    case element_type::STRING: out = std::string(as<std::string_view>(value)); return true;
    case element_type::INT64: {
      // The usual reading keeps a whole number written without a sign as unsigned.
      const auto n = as<std::int64_t>(value);
      if (n >= 0) out = static_cast<std::uint64_t>(n);
      else out = n;
      return true;
    }
    case element_type::UINT64: out = as<std::uint64_t>(value); return true;
    case element_type::DOUBLE: out = as<double>(value); return true;
    case element_type::BOOL: out = as<bool>(value); return true;
    case element_type::NULL_VALUE: out = nullptr; return true;
  }
  return false;
}

// The parsed text, or nothing when the fast reader does not take it.
std::optional<element> parse_fast(simdjson::dom::parser& parser, std::string_view text) {
  // Text with escapes of lone surrogates is mended by the usual reading, never here. A NUL byte
  // is never part of JSON text, yet the parser here stops reading at one as at the end, taking
  // `{...}\0tail` for `{...}`; the usual reading refuses such text.
  if (has_lone_surrogate_escape(text) || text.find('\0') != std::string_view::npos) return std::nullopt;
  if (parser.allocate(text.size(), kReaderDepth) != simdjson::SUCCESS) return std::nullopt;
  element root;
  if (parser.parse(text.data(), text.size(), /*realloc_if_needed=*/true).get(root) != simdjson::SUCCESS) {
    return std::nullopt;
  }
  return root;
}

}  // namespace

std::optional<ReadRequest> read_request_text(std::string_view text, std::string_view args_key,
                                             const TakesStoredText& as_text) {
  simdjson::dom::parser parser;
  auto root = parse_fast(parser, text);
  if (!root || root->type() != element_type::OBJECT) return std::nullopt;
  const auto object = as<simdjson::dom::object>(*root);

  // The last member of a name counts, as when the text is built into a value.
  ReadRequest request;
  std::optional<element> args;
  for (auto field : object) {
    if (field.key == args_key) {
      args = field.value;
      continue;
    }
    Json& slot = request.envelope[std::string(field.key)];
    slot = Json();
    if (!build_value(slot, field.value, 1)) return std::nullopt;
  }
  if (!args) return request;
  if (args->type() != element_type::OBJECT) {
    Json value;
    if (!build_value(value, *args, 1)) return std::nullopt;
    request.args = std::move(value);
    return request;
  }
  Json taken = Json::object();
  for (auto field : as<simdjson::dom::object>(*args)) {
    Json& slot = taken[std::string(field.key)];
    if (as_text(request.envelope, field.key)) {
      std::string stored;
      if (!append_stored(stored, field.value, 2)) return std::nullopt;
      slot = stored_json_argument(std::move(stored));
    } else {
      slot = Json();
      if (!build_value(slot, field.value, 2)) return std::nullopt;
    }
  }
  request.args = std::move(taken);
  return request;
}

std::optional<std::string> stored_form_of_json_text(std::string_view text) {
  simdjson::dom::parser parser;
  auto root = parse_fast(parser, text);
  if (!root) return std::nullopt;
  std::string stored;
  stored.reserve(text.size());
  if (!append_stored(stored, *root, 0)) return std::nullopt;
  return stored;
}

}  // namespace tandrel
