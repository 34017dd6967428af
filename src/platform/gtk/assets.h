// The front end carried in the executable (web/dist, brotli-compressed at build time) and how a
// request path of the app's own scheme maps onto it.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "lib/embedded.h"
#include "lib/result.h"

namespace tandrel::gtk {

// The app's own scheme and host: every window loads kAppOrigin + "/index.html".
inline constexpr std::string_view kAppScheme = "tandrel";
inline constexpr std::string_view kAppHost = "app";
inline constexpr std::string_view kAppOrigin = "tandrel://app";
inline constexpr std::string_view kEntryPage = "tandrel://app/index.html";

// The asset table, generated from web/dist (keys relative, "/" separated, no leading "/").
std::span<const EmbeddedFile> web_assets();

struct Asset {
  std::string content_type;
  std::string bytes;
};

// The content type of a file by its kind (its extension).
std::string content_type_for(std::string_view path);

// The asset at a request path ("/index.html", "/" meaning the entry page), decompressed; an
// error for a path that is not a key of the table.
Result<Asset> serve_asset(std::string_view request_path);

// True when `uri` is a page of the app's own scheme and host.
bool is_app_uri(std::string_view uri);

}  // namespace tandrel::gtk
