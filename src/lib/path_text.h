// Path text sent by the front end, checked before any system call sees it. The C library ends a
// path at its first NUL, so "<project>\0/sub/x" would reach the kernel as "<project>" and a
// command would act on the whole project instead of the entry that was named.
#pragma once

#include <string_view>

#include "lib/result.h"

namespace tandrel {

inline constexpr const char* kPathHoldsNul = "file name contained an unexpected NUL byte";

// Fails with kPathHoldsNul when `text` holds a NUL anywhere.
Status check_path_text(std::string_view text);

}  // namespace tandrel
