#pragma once
// Which built-in UI file answers a request path, and the Content-Type it is served with. Shared
// by every way the UI is served: the window's URI scheme and serve mode's HTTP server.
#include <functional>
#include <string>
#include <string_view>

namespace kivotra::host {

// The UI file that answers the request path `path` (as in the URI, percent-escapes and all):
// the file itself when `exists` says so, else "index.html" (so a reload on any route of the
// page still finds the page).
std::string uiFileForPath(std::string_view path,
                          const std::function<bool(std::string_view)>& exists);

// The Content-Type a UI file is served with, chosen by its extension.
std::string contentTypeFor(std::string_view file);

}  // namespace kivotra::host
