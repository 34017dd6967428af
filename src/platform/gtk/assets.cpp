/*
 * Serves the front end embedded in the executable for requests on the app's scheme, and decides
 * which URIs count as that scheme's pages. A request path is normalized, stripped of its leading
 * slash to match the table's relative keys, looked up and decompressed. Its content type comes
 * from the lowercased extension of the path.
 */
#include "platform/gtk/assets.h"

#include <algorithm>
#include <cctype>

#include "lib/fill.h"

namespace tandrel::gtk {

namespace {

// Takes the text after the last dot unless there is no dot or the dot lies before the last slash:
// "/x/App.JS" gives "js", while "/v1.2/readme" gives an empty string.
std::string lower_extension(std::string_view path) {
  const auto slash = path.rfind('/');
  const auto dot = path.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  std::string ext(path.substr(dot + 1));
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext;
}

}  // namespace

std::string content_type_for(std::string_view path) {
  const std::string ext = lower_extension(path);
  // Bare MIME types: WebKit's module-script check compares the type itself. Pages and scripts
  // are UTF-8 by their own declaration and by the module default.
  if (ext == "html" || ext == "htm") return "text/html";
  if (ext == "js" || ext == "mjs") return "text/javascript";
  if (ext == "css") return "text/css";
  if (ext == "json" || ext == "map") return "application/json";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "png") return "image/png";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "gif") return "image/gif";
  if (ext == "webp") return "image/webp";
  if (ext == "ico") return "image/x-icon";
  if (ext == "woff2") return "font/woff2";
  if (ext == "woff") return "font/woff";
  if (ext == "ttf") return "font/ttf";
  if (ext == "otf") return "font/otf";
  if (ext == "wasm") return "application/wasm";
  if (ext == "txt") return "text/plain";
  // Any unlisted or missing extension falls back to a generic binary type.
  return "application/octet-stream";
}

Result<Asset> serve_asset(std::string_view request_path) {
  if (request_path.empty() || request_path == "/") request_path = "/index.html";
  // The slash is required because the lookup drops the first character; "index.html" without it is
  // refused.
  if (request_path.front() != '/') return fail(fill("Asset {} not found", request_path));
  const EmbeddedFile* file = find_embedded(web_assets(), request_path.substr(1));
  if (file == nullptr) return fail(fill("Asset {} not found", request_path));
  auto bytes = embedded_contents(*file);
  if (!bytes) return fail(fill("Asset {} could not be decompressed", request_path));
  return Asset{content_type_for(request_path), std::move(*bytes)};
}

bool is_app_uri(std::string_view uri) {
  // Exactly "tandrel://app" followed by the path: "tandrel://app.evil/" or
  // "tandrel://app@x/" must not pass.
  if (!uri.starts_with(kAppOrigin)) return false;
  const std::string_view rest = uri.substr(kAppOrigin.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

}  // namespace tandrel::gtk
