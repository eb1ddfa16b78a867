/*
 * Turns a request path into the name of a built-in UI file, and a file name into its Content-Type.
 * The path is unescaped, stripped of leading slashes and offered to the caller's `exists`; a path
 * that cannot be decoded, ends in a slash or is unknown falls back to the index page.
 */
#include "host/assets/ui_files.h"

#include <glib.h>

#include <algorithm>
#include <cctype>
#include <utility>

namespace kivotra::host {

namespace {

constexpr std::string_view kIndex = "index.html";

std::string lowerExtension(std::string_view file) {
  auto slash = file.rfind('/');
  // Only the last path segment counts, so "v1.2/readme" has no extension, while "assets/LOGO.PNG"
  // gives "png".
  auto name = slash == std::string_view::npos ? file : file.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string ext(name.substr(dot + 1));
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext;
}

}  // namespace

std::string uiFileForPath(std::string_view path,
                          const std::function<bool(std::string_view)>& exists) {
  std::string raw(path);
  // NULL for escapes that would smuggle in a NUL or a '/' (encoded "%2F").
  gchar* decoded = g_uri_unescape_string(raw.c_str(), "/");
  if (!decoded) return std::string(kIndex);
  std::string file(decoded);
  g_free(decoded);
  // For a path of slashes alone the search returns npos and erase empties the string, so "/"
  // reaches the check below as empty; "/assets/a.js" becomes "assets/a.js".
  file.erase(0, file.find_first_not_of('/'));
  if (file.empty() || file.back() == '/') return std::string(kIndex);
  return exists(file) ? file : std::string(kIndex);
}

std::string contentTypeFor(std::string_view file) {
  static const std::pair<const char*, const char*> kTypes[] = {
      {"html", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"txt", "text/plain; charset=utf-8"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"ico", "image/x-icon"},
      {"woff2", "font/woff2"},
      {"woff", "font/woff"},
      {"ttf", "font/ttf"},
      {"otf", "font/otf"},
      {"wasm", "application/wasm"},
  };
  std::string ext = lowerExtension(file);
  // A linear scan with exact matches, hence the lower-casing before it; a missing or unlisted
  // extension falls through to the generic binary type.
  for (const auto& [known, type] : kTypes)
    if (ext == known) return type;
  return "application/octet-stream";
}

}  // namespace kivotra::host
