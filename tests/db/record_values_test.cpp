// Ids, times and table names of records written by the native side.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "db/db.h"
#include "db/record_values.h"
#include "db/records.h"
#include "db_test_support.h"
#include "lib/runtime.h"
#include "support/temp_dir.h"

namespace tandrel::test {
namespace {

using namespace std::chrono;

// The fraction uses the fewest three-digit groups that hold it exactly: 120 ms gives ".120", 1 µs
// gives ".000001", 7 ns needs all nine digits, and a whole second has no fraction at all.
TEST(RecordValues, TimesCarryAFractionOnlyWhenNeededInStepsOfThreeDigits) {
  const sys_seconds base = sys_days{year{2026} / 1 / 2} + hours{3} + minutes{4} + seconds{5};
  struct Case {
    nanoseconds after;
    const char* text;
  };
  const Case cases[] = {
      {nanoseconds{0}, "2026-01-02T03:04:05+00:00"},
      {milliseconds{120}, "2026-01-02T03:04:05.120+00:00"},
      {microseconds{1}, "2026-01-02T03:04:05.000001+00:00"},
      {microseconds{123450}, "2026-01-02T03:04:05.123450+00:00"},
      {nanoseconds{7}, "2026-01-02T03:04:05.000000007+00:00"},
      {nanoseconds{999'999'999}, "2026-01-02T03:04:05.999999999+00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(db::rfc3339_text(system_clock::time_point(duration_cast<system_clock::duration>(base.time_since_epoch() +
                                                                                              c.after))),
              c.text);
  }
  // A time before the epoch, whose time_since_epoch is negative, still formats as 23:59:59.500 on
  // the day before.
  EXPECT_EQ(db::rfc3339_text(system_clock::time_point(sys_days{year{1969} / 12 / 31}.time_since_epoch() + hours{23} +
                                                      minutes{59} + seconds{59} + milliseconds{500})),
            "1969-12-31T23:59:59.500+00:00");
}

TEST(RecordValues, NewIdsAreLowerCaseVersionFourUuids) {
  // Matches lower-case hex ids with version digit 4 and a variant digit of 8, 9, a or b.
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto id = db::new_id();
    EXPECT_TRUE(std::regex_match(id, uuid)) << id;
    seen.insert(id);
  }
  // All 50 ids differ.
  EXPECT_EQ(seen.size(), 50u);
}

TEST(RecordValues, OnlyTheThreeEntityTablesCanBeWrittenAndOnlyOnceReady) {
  TempDir tmp;
  Runtime runtime;
  Db db;
  // The Db holds no pool yet, so the write is refused before the table name is even considered.
  auto early = db::insert_json_row(db, "tasks", Json::object());
  EXPECT_EQ(early.error(), "Database is still initializing");
  auto pool = db::open_database(tmp.path(), runtime);
  ASSERT_TRUE(pool.has_value()) << pool.error();
  db.store(*pool);
  // Table names are matched exactly: "Tasks" is refused, as are the empty name and tables that
  // exist but are not entity tables.
  for (const char* table : {"settings", "projects", "Tasks", ""}) {
    auto refused = db::insert_json_row(db, table, Json{{"id", "x"}});
    EXPECT_EQ(refused.error(), "Unsupported table") << table;
  }
  auto written = db::insert_json_row(db, "agents", Json{{"id", "x"}});
  ASSERT_TRUE(written.has_value()) << written.error();
  // A successful insert answers with the row's id.
  EXPECT_EQ(*written, "x");
  auto c = open_direct(tmp.path() / "tandrel.sqlite");
  // The refused attempts left settings empty, and exactly one agent row was written.
  EXPECT_EQ(query_rows(c, "SELECT count(*) FROM settings"), std::vector<std::string>{"0"});
  EXPECT_EQ(query_rows(c, "SELECT count(*) FROM agents"), std::vector<std::string>{"1"});
}

}  // namespace
}  // namespace tandrel::test
