// Settings commands: the key -> JSON value table the front end keeps its state in.
#include <iostream>

#include "db/commands.h"
#include "db/db.h"
#include "db/record_values.h"
#include "lib/json_text.h"

namespace tandrel::db {

namespace {

// Room made in a reply beyond the texts already checked: keys, separators and small rows.
constexpr std::size_t kReplyRoom = 64 * 1024;

void append(std::vector<std::uint8_t>& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

// Appends one row's value as the reply gives it. Text this process checked goes in as it stands;
// other text is parsed, and answered as a string when it is not JSON (rows written by other
// tools may hold anything). False for a value nested too deep: it is left out of the reply, so
// one damaged row cannot keep the app from starting with the user's other settings.
bool append_setting_value(std::vector<std::uint8_t>& out, CheckedSettings& checked, std::string_view key,
                          std::string_view text) {
  if (checked.holds(key, text)) {
    append(out, text);
    return true;
  }
  // Text as the app writes it (and most text at all) is answered as it stands once checked; only
  // other text is rebuilt from its value, or told apart as too deep or not JSON, below.
  if (is_one_line_json_text(text)) {
    append(out, text);
    checked.remember(key, std::string(text));
    return true;
  }
  auto value = parse_stored_json_text(text);
  if (!value) {
    if (value.error() == json_too_deep_text()) {
      std::cerr << "Tandrel: the stored setting " << to_json_text(Json(std::string(key))) << " is left out: "
                << value.error() << std::endl;
      return false;
    }
    append(out, to_json_text(Json(std::string(text))));
    return true;
  }
  const std::string answered = stored_json_text(*value);
  append(out, answered);
  if (answered == text) checked.remember(key, std::string(text));
  return true;
}

}  // namespace

CommandResult get_settings(const CommandContext& ctx, const Json&) {
  auto pool = ctx.db.pool();
  if (!pool) return fail(pool.error());
  auto connection = pool->acquire();
  if (!connection) return fail(connection.error());
  // In key order (byte order, the engine's default collation), which is the reply's order.
  auto statement = (*connection)->prepare("SELECT key, valueJson FROM settings ORDER BY key");
  if (!statement) return fail(statement.error());

  std::vector<std::uint8_t> reply;
  reply.reserve(ctx.db.checked_settings().total_size() + kReplyRoom);
  reply.push_back('{');
  bool first = true;
  for (;;) {
    auto row = statement->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    const auto key = statement->column_text(0);
    const std::size_t before = reply.size();
    if (!first) reply.push_back(',');
    append(reply, to_json_text(Json(std::string(key))));
    reply.push_back(':');
    if (append_setting_value(reply, ctx.db.checked_settings(), key, statement->column_text(1))) {
      first = false;
    } else {
      reply.resize(before);
    }
  }
  reply.push_back('}');
  return spliced_json(std::move(reply));
}

CommandResult update_settings(const CommandContext& ctx, const Json& args) {
  auto pool = ctx.db.pool();
  if (!pool) return fail(pool.error());
  const std::string& key = args.at("key").get_ref<const std::string&>();
  // The value arrives in stored form, written once while the request was read.
  const std::string_view stored = stored_json_argument_text(args.at("value"));
  {
    auto connection = pool->acquire();
    if (!connection) return fail(connection.error());
    auto statement = (*connection)->prepare(
        "INSERT INTO settings (key, valueJson, updatedAt) VALUES (?1, ?2, datetime('now')) "
        "ON CONFLICT(key) DO UPDATE SET valueJson = excluded.valueJson, updatedAt = excluded.updatedAt");
    if (!statement) return fail(statement.error());
    if (auto ok = statement->bind(1, key); !ok) return fail(ok.error());
    if (auto ok = statement->bind_unowned(2, stored); !ok) return fail(ok.error());
    if (auto ok = statement->run(); !ok) return fail(ok.error());
  }
  ctx.db.checked_settings().remember(key, std::string(stored));
  return OrderedJson(nullptr);
}

}  // namespace tandrel::db
