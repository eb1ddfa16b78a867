// The window's navigation rules: the view shows only the UI; web links the user follows go to
// the desktop's browser; nothing else leaves the app.
#include "host/window/navigation_policy.h"

#include <gtest/gtest.h>

namespace kivotra::host {
namespace {

using V = NavigationVerdict;

struct Case {
  const char* name;
  NavigationRequest request;
  const char* uiOrigin;
  NavigationVerdict expected;
};

constexpr const char* kEmbedded = "kivotra://app";
constexpr const char* kDevServer = "http://localhost:10240";

// {uri, linkClick, newWindow, userGesture}
const Case kCases[] = {
    {"start page", {"kivotra://app/", false, false, false}, kEmbedded, V::Load},
    {"reload on a route", {"kivotra://app/chat?x=1#y", false, false, false}, kEmbedded, V::Load},
    {"link inside the UI", {"kivotra://app/index.html", true, false, true}, kEmbedded, V::Load},
    {"other host of the scheme", {"kivotra://evil/", false, false, false}, kEmbedded, V::Drop},
    {"clicked web link",
     {"https://example.com/docs", true, false, true},
     kEmbedded,
     V::OpenExternally},
    {"clicked http link", {"http://example.com/", true, false, true}, kEmbedded, V::OpenExternally},
    {"clicked mail link",
     {"mailto:someone@example.com", true, false, true},
     kEmbedded,
     V::OpenExternally},
    {"script sets location", {"https://example.com/", false, false, false}, kEmbedded, V::Drop},
    {"script clicks a link", {"https://example.com/", true, false, false}, kEmbedded, V::Drop},
    {"form or reload to the web", {"https://example.com/", false, false, true}, kEmbedded, V::Drop},
    {"target=_blank web link",
     {"https://example.com/", true, true, true},
     kEmbedded,
     V::OpenExternally},
    {"window.open from a click",
     {"https://example.com/", false, true, true},
     kEmbedded,
     V::OpenExternally},
    {"window.open without a click",
     {"https://example.com/", false, true, false},
     kEmbedded,
     V::Drop},
    {"new window of the UI itself", {"kivotra://app/", true, true, true}, kEmbedded, V::Drop},
    {"clicked file link", {"file:///etc/passwd", true, false, true}, kEmbedded, V::Drop},
    {"clicked javascript link", {"javascript:alert(1)", true, false, true}, kEmbedded, V::Drop},
    {"clicked data link", {"data:text/html,hi", true, true, true}, kEmbedded, V::Drop},
    {"about:blank", {"about:blank", false, false, false}, kEmbedded, V::Drop},
    {"development server page",
     {"http://localhost:10240/", false, false, false},
     kDevServer,
     V::Load},
    {"embedded page while developing",
     {"kivotra://app/", false, false, false},
     kDevServer,
     V::Drop},
    {"same host, other port",
     {"http://localhost:10241/", false, false, false},
     kDevServer,
     V::Drop},
    {"host that only starts alike",
     {"http://localhost:10240.example.com/", false, false, false},
     kDevServer,
     V::Drop},
    {"user part that looks like the host",
     {"http://localhost:10240@example.com/", true, false, true},
     kDevServer,
     V::OpenExternally},
};

TEST(NavigationPolicy, DecidesEachKindOfNavigation) {
  for (const Case& c : kCases) {
    EXPECT_EQ(decideNavigation(c.request, c.uiOrigin), c.expected)
        << c.name << ": " << c.request.uri;
  }
}

TEST(NavigationPolicy, OriginOfAnAddress) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"kivotra://app/", "kivotra://app"},
      {"KIVOTRA://App/x", "kivotra://app"},
      {"http://localhost:10240", "http://localhost:10240"},
      {"http://localhost:10240/src/main.tsx?t=1", "http://localhost:10240"},
      {"https://user:pw@example.com:8443/a", "https://example.com:8443"},
      {"mailto:someone@example.com", std::nullopt},
      {"localhost:10240", std::nullopt},
      {"not a uri", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [uri, origin] : cases)
    EXPECT_EQ(originOf(uri), origin) << uri;
}

}  // namespace
}  // namespace kivotra::host
