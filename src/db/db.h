// The database handle shared by the commands: a mutex around an optional connection pool,
// filled once by `init` and never emptied again.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>

#include "db/pool.h"
#include "lib/result.h"

namespace tandrel {

class Platform;
class Runtime;

inline constexpr const char* kDatabaseStillInitializing = "Database is still initializing";

class Db {
 public:
  Db() = default;
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // A handle to the pool; "Database is still initializing" until `init` has stored it.
  Result<db::Pool> pool() const;

  // Resolves the data folder, opens the pool, applies the schema, then stores the pool.
  // The first failing step ends it with that step's text and leaves the handle empty.
  Status init(Platform& app, Runtime& runtime);

  // Stores an opened pool (replacing one stored before).
  void store(db::Pool pool);

 private:
  mutable std::mutex mutex_;
  std::optional<db::Pool> pool_;
};

namespace db {

inline constexpr const char* kDatabaseFile = "tandrel.sqlite";
inline constexpr const char* kLegacyDatabaseFile = "tandrill.sqlite";

// Steps of `Db::init` after the folder is known: creates the folder, adopts the legacy file,
// opens the pool, runs the base script and the migrations. Tests call it on a temporary folder.
Result<Pool> open_database(const std::filesystem::path& folder, Runtime& runtime, PoolOptions options = {});

}  // namespace db

}  // namespace tandrel
