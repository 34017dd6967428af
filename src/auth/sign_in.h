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
asio::awaitable<Result<DesktopAuthStatus>> authenticate_with_password(db::Pool pool, Runtime& runtime,
                                                                      std::string mode, std::string email,
                                                                      std::string password,
                                                                      std::optional<std::string> name);

// The browser flow: a one-shot loopback listener, the sign-in page opened in the system
// browser, and the key handed back in the callback's query. The wait for the browser holds no
// worker: the listener is waited on asynchronously.
asio::awaitable<Result<DesktopAuthStatus>> authenticate_with_web_handoff(db::Pool pool, Runtime& runtime,
                                                                         Platform& app);

// The login address: {web base}/login?desktopCallback=...&desktopState=...&app=tandrel.
Result<std::string> web_login_url(const db::Pool& pool, const std::string& callback, const std::string& state);

// The result page shown in the browser after the callback.
std::string render_callback_page(bool failed);

}  // namespace tandrel::auth
