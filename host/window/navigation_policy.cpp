#include "host/window/navigation_policy.h"

#include <glib.h>

#include "host/desktop_open.h"

namespace kivotra::host {

NavigationVerdict decideNavigation(const NavigationRequest& request, std::string_view uiOrigin) {
  // There is one window: nothing opens a second view, not even of the UI.
  if (!request.newWindow && isWithinOrigin(request.uri, uiOrigin)) return NavigationVerdict::Load;
  // Only what the user asked for leaves the app; a script cannot start the browser on its own.
  bool userAskedToFollow = request.userGesture && (request.newWindow || request.linkClick);
  if (userAskedToFollow && isExternallyOpenable(request.uri))
    return NavigationVerdict::OpenExternally;
  return NavigationVerdict::Drop;
}

bool isWithinOrigin(std::string_view uri, std::string_view origin) {
  auto uriOrigin = originOf(uri);
  auto expected = originOf(origin);
  return uriOrigin && expected && *uriOrigin == *expected;
}

std::optional<std::string> originOf(std::string_view uri) {
  std::string text(uri);
  GUri* parsed = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!parsed) return std::nullopt;
  std::optional<std::string> origin;
  const char* scheme = g_uri_get_scheme(parsed);
  const char* host = g_uri_get_host(parsed);
  if (scheme && host && *host) {
    gchar* lowerScheme = g_ascii_strdown(scheme, -1);
    gchar* lowerHost = g_ascii_strdown(host, -1);
    origin = std::string(lowerScheme) + "://" + lowerHost;
    if (int port = g_uri_get_port(parsed); port != -1) *origin += ":" + std::to_string(port);
    g_free(lowerScheme);
    g_free(lowerHost);
  }
  g_uri_unref(parsed);
  return origin;
}

}  // namespace kivotra::host
