#include "db/db.h"

#include <sys/stat.h>

#include <cerrno>
#include <exception>
#include <system_error>

#include "db/schema.h"
#include "db/sqlite.h"
#include "files/project_root.h"
#include "lib/runtime.h"
#include "platform/platform.h"

namespace tandrel {

std::string database_failed_text(std::string_view reason) {
  return std::string("Database failed to open: ").append(reason);
}

Result<db::Pool> Db::pool() const {
  std::lock_guard lock(mutex_);
  if (pool_) return *pool_;
  if (failure_) return fail(*failure_);
  return fail(kDatabaseStillInitializing);
}

void Db::store(db::Pool pool) {
  std::lock_guard lock(mutex_);
  pool_ = std::move(pool);
  failure_.reset();
}

Status Db::init(Platform& app, Runtime& runtime) {
  Result<db::Pool> pool = fail("unknown path");
  try {
    const auto folder = app.local_data_dir();
    if (!folder.empty()) pool = db::open_database(folder, runtime);
  } catch (const std::exception& e) {
    pool = fail(e.what());
  }
  if (!pool) {
    std::lock_guard lock(mutex_);
    failure_ = database_failed_text(pool.error());
    return fail(pool.error());
  }
  store(std::move(*pool));
  return {};
}

namespace db {

namespace {

// A legacy file in WAL mode keeps its newest rows in the "-wal" file beside it, and one cut off
// in a write keeps a hot "-journal": a rename of the main file alone would leave them behind
// under the old name. One open settles both into the file itself: the first read rolls a hot
// journal back, the checkpoint copies the log in, and the last close removes it.
Status settle_into_main_file(const std::filesystem::path& file) {
  auto connection = Connection::open(file);
  if (!connection) return fail(connection.error());
  return connection->execute_batch("SELECT count(*) FROM sqlite_master; PRAGMA wal_checkpoint(TRUNCATE);");
}

// True when the path's status can be read (a dangling link cannot be).
bool can_examine(const std::filesystem::path& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0;
}

}  // namespace

Result<Pool> open_database(const std::filesystem::path& folder, Runtime& runtime, PoolOptions options) {
  auto created = runtime.run_blocking([&]() -> Status {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return fail(files::os_error_text(ec));
    return {};
  });
  if (!created) return fail(created.error());

  const auto file = folder / kDatabaseFile;
  const auto legacy = folder / kLegacyDatabaseFile;
  if (!can_examine(file) && can_examine(legacy)) {
    auto moved = runtime.run_blocking([&]() -> Status {
      if (auto settled = settle_into_main_file(legacy); !settled) return settled;
      if (::rename(legacy.c_str(), file.c_str()) != 0) {
        return fail(files::os_error_text(std::error_code(errno, std::system_category())));
      }
      return {};
    });
    if (!moved) return fail(moved.error());
  }

  auto pool = Pool::open(file, std::move(options));
  if (!pool) return fail(pool.error());
  if (auto ok = apply_base_schema(*pool); !ok) return fail(ok.error());
  auto migrations = builtin_migrations();
  if (!migrations) return fail(migrations.error());
  if (auto ok = run_migrations(*pool, *migrations); !ok) return fail(ok.error());
  return pool;
}

}  // namespace db

}  // namespace tandrel
