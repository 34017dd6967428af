#include "db/db.h"

namespace tandrel {

Status Db::init(Platform&, Runtime&) { return fail("Not available yet"); }

}  // namespace tandrel
