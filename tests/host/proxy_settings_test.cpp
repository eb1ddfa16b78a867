/*
 * Checks which proxy and which no-proxy list a URL gets from a set of environment variables. The
 * variables come from a map and not from the process, so the cases don't depend on the machine
 * they run on. Both tests build a ProxyEnvironment from the map, pass it to proxySettingsFor and
 * compare one field of the result.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "host/transport/proxy_env.h"

namespace kivotra::host {
namespace {

// The lookup keeps an unset variable (nullopt) apart from one set to "", so the rule that empty
// counts as unset is tested in the code that chooses the proxy. The map is captured by reference
// and has to live as long as the lookup is used.
ProxyEnvironment environment(const std::map<std::string, std::string>& variables) {
  return ProxyEnvironment::from([&variables](const char* name) -> std::optional<std::string> {
    auto found = variables.find(name);
    if (found == variables.end()) return std::nullopt;
    return found->second;
  });
}

TEST(ProxySettings, ChoosesTheVariableOfTheUrlsScheme) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> env;
    std::string url;
    std::string proxy;
  };
  const Case cases[] = {
      {"nothing set", {}, "http://example.com/", ""},
      {"lower-case http", {{"http_proxy", "http://p:1"}}, "http://example.com/", "http://p:1"},
      {"upper-case http, which curl alone would ignore",
       {{"HTTP_PROXY", "http://P:2"}},
       "http://example.com/",
       "http://P:2"},
      {"lower case first",
       {{"http_proxy", "http://p:1"}, {"HTTP_PROXY", "http://P:2"}},
       "http://example.com/",
       "http://p:1"},
      {"an empty lower-case variable counts as unset",
       {{"http_proxy", ""}, {"HTTP_PROXY", "http://P:2"}},
       "http://example.com/",
       "http://P:2"},
      {"http variables do not serve https",
       {{"http_proxy", "http://p:1"}},
       "https://example.com/",
       ""},
      {"https lower", {{"https_proxy", "http://s:3"}}, "https://example.com/", "http://s:3"},
      {"https upper", {{"HTTPS_PROXY", "http://S:4"}}, "https://example.com/", "http://S:4"},
      {"scheme letter case does not matter",
       {{"https_proxy", "http://s:3"}},
       "HTTPS://example.com/",
       "http://s:3"},
      {"all_proxy as fallback",
       {{"all_proxy", "socks5://a:5"}},
       "https://example.com/",
       "socks5://a:5"},
      {"ALL_PROXY as last fallback", {{"ALL_PROXY", "http://A:6"}}, "http://x/", "http://A:6"},
      {"scheme variable before all_proxy",
       {{"all_proxy", "http://a:5"}, {"HTTP_PROXY", "http://P:2"}},
       "http://x/",
       "http://P:2"},
      {"no scheme counts as http", {{"http_proxy", "http://p:1"}}, "example.com/v1", "http://p:1"},
      {"other schemes get none",
       {{"all_proxy", "http://a:5"}, {"http_proxy", "http://p:1"}},
       "ftp://example.com/",
       ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(proxySettingsFor(c.url, environment(c.env)).proxy, c.proxy) << c.what;
}

TEST(ProxySettings, LoopbackJoinsTheUsersNoProxyList) {
  const std::string loopback(kLoopbackNoProxy);
  struct Case {
    const char* what;
    std::map<std::string, std::string> env;
    std::string noProxy;
  };
  // Blanks are trimmed before the list is judged: " * " becomes "*" and gets no loopback part,
  // while "  " counts as empty and gives the loopback list without a leading comma.
  const Case cases[] = {
      {"none given", {}, loopback},
      {"lower case", {{"no_proxy", "example.com"}}, "example.com," + loopback},
      {"upper case", {{"NO_PROXY", ".corp,10.0.0.0/8"}}, ".corp,10.0.0.0/8," + loopback},
      {"lower case first", {{"no_proxy", "a"}, {"NO_PROXY", "b"}}, "a," + loopback},
      {"a lone star stays a lone star: curl knows it only as the whole list",
       {{"no_proxy", "*"}},
       "*"},
      {"blanks around the star", {{"NO_PROXY", " * "}}, "*"},
      {"blank list", {{"no_proxy", "  "}}, loopback},
  };
  // None of these cases sets a proxy, so the list has to be filled in even when the proxy itself
  // is empty.
  for (const Case& c : cases)
    EXPECT_EQ(proxySettingsFor("http://x/", environment(c.env)).noProxy, c.noProxy) << c.what;
}

}  // namespace
}  // namespace kivotra::host
