// The two ways of signing in; both end by storing and verifying a new desktop API key.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "auth/auth.h"

namespace tandrel {
class Platform;
}

namespace tandrel::auth {

// mode "login" or "signup".
Result<DesktopAuthStatus> authenticate_with_password(const db::Pool& pool, Runtime& runtime, std::string_view mode,
                                                     std::string_view email, const std::string& password,
                                                     const std::optional<std::string>& name);

// The browser flow: a one-shot loopback listener, the sign-in page opened in the system
// browser, and the key handed back in the callback's query.
Result<DesktopAuthStatus> authenticate_with_web_handoff(const db::Pool& pool, Runtime& runtime, Platform& app);

// The login address: {web base}/login?desktopCallback=...&desktopState=...&app=tandrel.
Result<std::string> web_login_url(const db::Pool& pool, const std::string& callback, const std::string& state);

// The result page shown in the browser after the callback.
std::string render_callback_page(bool failed);

}  // namespace tandrel::auth
