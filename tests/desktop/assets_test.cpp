// The embedded front end: every file of the built front end is carried and served with the
// content type of its kind; paths that are not keys are refused.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "platform/gtk/assets.h"
#include "support/temp_dir.h"

namespace tandrel::gtk {
namespace {

TEST(DesktopAssets, EveryFileOfTheFrontEndIsServedAsBuilt) {
  // The table holds exactly the files of the folder it was built from (web/dist, or the
  // stand-in page before the front end is built), each decompressing to its bytes on disk.
  const std::filesystem::path root = TANDREL_WEB_ROOT;
  std::set<std::string> on_disk;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) on_disk.insert(std::filesystem::relative(entry.path(), root).generic_string());
  }
  std::set<std::string> keys;
  for (const auto& file : web_assets()) {
    keys.insert(std::string(file.path));
    EXPECT_TRUE(file.compressed) << file.path;
    auto served = serve_asset("/" + std::string(file.path));
    ASSERT_TRUE(served.has_value()) << file.path << ": " << served.error();
    // Compared as a whole, not printed: bundles are large.
    const std::string built = test::read_text(root / file.path);
    EXPECT_TRUE(served->bytes == built) << file.path << ": served " << served->bytes.size() << " bytes, built "
                                        << built.size();
    EXPECT_EQ(served->content_type, content_type_for(file.path));
  }
  EXPECT_EQ(keys, on_disk);
  ASSERT_TRUE(keys.contains("index.html"));
  auto root_page = serve_asset("/");
  ASSERT_TRUE(root_page.has_value());
  EXPECT_EQ(root_page->bytes, serve_asset("/index.html")->bytes);
  EXPECT_EQ(root_page->content_type, "text/html");
}

TEST(DesktopAssets, ContentTypesFollowTheFileKind) {
  const std::pair<const char*, const char*> cases[] = {
      {"/index.html", "text/html"},
      {"/assets/index-DJEuTWFi.js", "text/javascript"},
      {"/assets/worker.mjs", "text/javascript"},
      {"/assets/index-CLwPOmqA.css", "text/css"},
      {"/brand/icon.png", "image/png"},
      {"/brand/ICON.PNG", "image/png"},
      {"/favicon.svg", "image/svg+xml"},
      {"/assets/font.woff2", "font/woff2"},
      {"/assets/font.woff", "font/woff"},
      {"/assets/photo.jpeg", "image/jpeg"},
      {"/assets/data.json", "application/json"},
      {"/assets/index.js.map", "application/json"},
      {"/assets/module.wasm", "application/wasm"},
      {"/favicon.ico", "image/x-icon"},
      {"/assets/blob", "application/octet-stream"},
      {"/assets.d/blob", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(content_type_for(path), type) << path;
}

TEST(DesktopAssets, PathsThatAreNotKeysAreRefused) {
  for (const char* path : {"/missing.js", "/assets/", "/../index.html", "/assets/../index.html", "index.html",
                           "//index.html", "/index.html/", "/INDEX.HTML", "/index.html%00"}) {
    auto served = serve_asset(path);
    ASSERT_FALSE(served.has_value()) << path;
    EXPECT_EQ(served.error(), std::string("Asset ") + path + " not found");
  }
}

TEST(DesktopAssets, OnlyTheAppsOwnOriginCounts) {
  const std::pair<const char*, bool> cases[] = {
      {"tandrel://app/index.html", true},
      {"tandrel://app/", true},
      {"tandrel://app", true},
      {"tandrel://app?x=1", true},
      {"tandrel://app.example.com/index.html", false},
      {"tandrel://app@evil/index.html", false},
      {"tandrel://apple/index.html", false},
      {"tandrel://other/index.html", false},
      {"TANDREL://app/index.html", false},
      {"https://app/index.html", false},
      {"data:text/html,tandrel://app/", false},
      {"about:blank", false},
      {"", false},
  };
  for (const auto& [uri, expected] : cases) EXPECT_EQ(is_app_uri(uri), expected) << uri;
}

}  // namespace
}  // namespace tandrel::gtk
