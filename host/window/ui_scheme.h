#pragma once
// The URI scheme "kivotra" that serves the UI files built into the program to the web view:
// kivotra://app/ is the UI's root. Paths the UI does not have answer with index.html, so a
// reload on any route of the page still finds the page.
#include <webkit2/webkit2.h>

#include <functional>
#include <string>
#include <string_view>

namespace kivotra::host {

inline constexpr const char* kUiScheme = "kivotra";
// The origin of the embedded UI, and its start page.
inline constexpr const char* kUiOrigin = "kivotra://app";
inline constexpr const char* kUiStartUri = "kivotra://app/";

// Registers the scheme on `context` and marks it secure (the page is a secure context) and
// local (no remote page may load from it). Main thread, once per context, before any load.
void registerUiScheme(WebKitWebContext* context);

// The UI file that answers the request path `path` (as in the URI, percent-escapes and all):
// the file itself when `exists` says so, else "index.html".
std::string uiFileForPath(std::string_view path,
                          const std::function<bool(std::string_view)>& exists);

// The Content-Type a UI file is served with, chosen by its extension.
std::string contentTypeFor(std::string_view file);

}  // namespace kivotra::host
