#pragma once
// What the web view does with a navigation: the view only ever shows the UI. Web links the user
// clicks go to the desktop's browser; everything else that would leave the UI is dropped.
#include <optional>
#include <string>
#include <string_view>

namespace kivotra::host {

struct NavigationRequest {
  std::string uri;
  // A click on a link (<a href>), as opposed to a script assigning a location, a reload, a form.
  bool linkClick = false;
  // Asks for a new window: <a target=_blank> or window.open().
  bool newWindow = false;
  // Caused by the user's own click or key press.
  bool userGesture = false;
};

enum class NavigationVerdict {
  Load,            // let the view load it: a page of the UI itself
  OpenExternally,  // hand it to the desktop (xdg-open) and leave the view as it is
  Drop,            // ignore it
};

// Decides for `request`, given the origin the UI is served from ("kivotra://app", or the
// development server's "http://localhost:10240").
NavigationVerdict decideNavigation(const NavigationRequest& request, std::string_view uiOrigin);

// True when `uri` belongs to `origin`: same scheme, host and port, then a path or nothing.
bool isWithinOrigin(std::string_view uri, std::string_view origin);

// "scheme://host[:port]" of an absolute hierarchical URI (scheme and host lower case), or
// nullopt when `uri` is not one.
std::optional<std::string> originOf(std::string_view uri);

}  // namespace kivotra::host
