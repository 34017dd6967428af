// The database handle: a mutex around an optional connection pool, filled once by `init`.
#pragma once

#include "lib/result.h"

namespace tandrel {

class Platform;
class Runtime;

class Db {
 public:
  Db() = default;
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // Resolves the data folder, opens the pool, applies the schema, then stores the pool.
  Status init(Platform& app, Runtime& runtime);
};

}  // namespace tandrel
