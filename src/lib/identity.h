// The application's identity.
#pragma once

namespace tandrel {
inline constexpr const char* kAppIdentifier = "dev.tandrel.app";
inline constexpr const char* kAppVersion = "0.1.3";
inline constexpr const char* kProductName = "Tandrel";
}  // namespace tandrel
