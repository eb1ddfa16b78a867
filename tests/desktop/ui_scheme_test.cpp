// How the "kivotra" scheme maps request paths to the UI files built into the program.
#include "host/window/ui_scheme.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "host/assets/ui_assets.h"

namespace kivotra::host {
namespace {

TEST(UiScheme, PathsResolveToFilesOrFallBackToTheIndex) {
  const std::set<std::string, std::less<>> files = {"index.html", "favicon.svg",
                                                    "assets/index-B1x.js", "assets/a b.css"};
  auto exists = [&](std::string_view file) { return files.count(file) > 0; };
  const std::pair<const char*, const char*> cases[] = {
      {"/", "index.html"},
      {"", "index.html"},
      {"/index.html", "index.html"},
      {"/favicon.svg", "favicon.svg"},
      {"//favicon.svg", "favicon.svg"},
      {"/assets/index-B1x.js", "assets/index-B1x.js"},
      {"/assets/a%20b.css", "assets/a b.css"},
      {"/chat/session/42", "index.html"},  // a route of the page, not a file
      {"/assets/", "index.html"},          // a folder
      {"/assets/missing.js", "index.html"},
      {"/assets%2Findex-B1x.js", "index.html"},  // an escaped '/' is no separator
      {"/favicon.svg%00.png", "index.html"},     // nor is an escaped NUL an end
      {"/../index.html", "index.html"},
  };
  for (const auto& [path, file] : cases)
    EXPECT_EQ(uiFileForPath(path, exists), file) << path;
}

TEST(UiScheme, ContentTypeFollowsTheExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"index.html", "text/html; charset=utf-8"},
      {"assets/index-B1x.js", "text/javascript; charset=utf-8"},
      {"assets/worker.mjs", "text/javascript; charset=utf-8"},
      {"assets/index-C2y.css", "text/css; charset=utf-8"},
      {"favicon.svg", "image/svg+xml"},
      {"assets/inter-latin-400-normal.woff2", "font/woff2"},
      {"assets/KaTeX_Main-Regular.woff", "font/woff"},
      {"assets/KaTeX_Main-Regular.ttf", "font/ttf"},
      {"LOGO.PNG", "image/png"},
      {"data.json", "application/json"},
      {"assets/index.js.map", "application/json"},
      {"assets/module.wasm", "application/wasm"},
      {"README", "application/octet-stream"},
      {"archive.tar.zst", "application/octet-stream"},
      {"assets.d/file", "application/octet-stream"},
  };
  for (const auto& [file, type] : cases)
    EXPECT_EQ(contentTypeFor(file), type) << file;
}

TEST(UiAssets, TheIndexIsBuiltIn) {
  GBytes* index = lookupUiFile("index.html");
  ASSERT_NE(index, nullptr) << "the program must carry the UI's index.html";
  gsize size = 0;
  auto* data = static_cast<const char*>(g_bytes_get_data(index, &size));
  std::string text(data, size);
  g_bytes_unref(index);
  EXPECT_NE(text.find(R"(<html lang="zh-CN" class="dark">)"), std::string::npos);
  EXPECT_NE(text.find("<title>Kivotra</title>"), std::string::npos);

  EXPECT_EQ(lookupUiFile("no/such/file.js"), nullptr);
}

}  // namespace
}  // namespace kivotra::host
