// The database handle shared by the commands: a mutex around an optional connection pool,
// filled once by `init` and never emptied again.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "db/checked_settings.h"
#include "db/pool.h"
#include "lib/result.h"

namespace tandrel {

class Platform;
class Runtime;

inline constexpr const char* kDatabaseStillInitializing = "Database is still initializing";

// What every database command answers once the start has failed: "Database failed to open: {}"
// with the failing step's text.
std::string database_failed_text(std::string_view reason);

class Db {
 public:
  Db() = default;
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // A handle to the pool; "Database is still initializing" while the start is under way, the
  // start's failure once it has failed.
  Result<db::Pool> pool() const;

  // Resolves the data folder, opens the pool, applies the schema, then stores the pool.
  // The first failing step ends it with that step's text, kept as the handle's answer.
  Status init(Platform& app, Runtime& runtime);

  // Stores an opened pool (replacing one stored before, or a failure).
  void store(db::Pool pool);

  // Settings texts already checked, shared by the settings commands.
  db::CheckedSettings& checked_settings() { return checked_settings_; }

 private:
  mutable std::mutex mutex_;
  std::optional<db::Pool> pool_;
  std::optional<std::string> failure_;
  db::CheckedSettings checked_settings_;
};

namespace db {

inline constexpr const char* kDatabaseFile = "tandrel.sqlite";
inline constexpr const char* kLegacyDatabaseFile = "tandrill.sqlite";

// Steps of `Db::init` after the folder is known: creates the folder, adopts the legacy file,
// opens the pool, runs the base script and the migrations. Tests call it on a temporary folder.
Result<Pool> open_database(const std::filesystem::path& folder, Runtime& runtime, PoolOptions options = {});

}  // namespace db

}  // namespace tandrel
