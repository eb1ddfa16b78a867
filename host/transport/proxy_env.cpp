/*
 * Copies the proxy variables once, then works out a URL's proxy and exclusion list from that copy
 * alone. The URL's scheme picks which names are tried, and the first one present wins. The
 * loopback hosts are appended to the user's exclusions unless those are a lone "*".
 */
#include "host/transport/proxy_env.h"

#include <cstdlib>

namespace kivotra::host {
namespace {

const char* const kVariables[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                  "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};

// Unlike std::tolower, this does not depend on the locale.
char asciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

// The scheme before "://" in lower case; "http" when there is none.
std::string schemeOf(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return "http";
  std::string scheme;
  for (char c : url.substr(0, sep)) {
    bool schemeChar = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '+' || c == '-' || c == '.';
    if (!schemeChar) return "http";
    scheme += asciiLower(c);
  }
  return scheme;
}

std::string_view trimmed(std::string_view text) {
  auto isSpace = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && isSpace(text.front()))
    text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back()))
    text.remove_suffix(1);
  return text;
}

}  // namespace

ProxyEnvironment ProxyEnvironment::fromProcess() {
  return from([](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
  });
}

ProxyEnvironment ProxyEnvironment::from(
    const std::function<std::optional<std::string>(const char*)>& lookup) {
  ProxyEnvironment env;
  for (const char* name : kVariables) {
    std::optional<std::string> value = lookup(name);
    // Skipping empty values lets an empty http_proxy fall through to HTTP_PROXY instead of hiding
    // it.
    if (value && !value->empty()) env.values_.emplace(name, std::move(*value));
  }
  return env;
}

std::optional<std::string> ProxyEnvironment::get(std::string_view name) const {
  auto it = values_.find(name);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

ProxySettings proxySettingsFor(std::string_view url, const ProxyEnvironment& env) {
  auto firstOf = [&env](std::initializer_list<const char*> names) -> std::string {
    for (const char* name : names)
      if (auto value = env.get(name)) return *value;
    return {};
  };

  ProxySettings settings;
  std::string scheme = schemeOf(url);
  if (scheme == "http")
    settings.proxy = firstOf({"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"});
  else if (scheme == "https")
    settings.proxy = firstOf({"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"});

  std::string userList = firstOf({"no_proxy", "NO_PROXY"});
  if (trimmed(userList) == "*")
    settings.noProxy = "*";
  else if (trimmed(userList).empty())
    settings.noProxy = std::string(kLoopbackNoProxy);
  else
    settings.noProxy = std::string(trimmed(userList)) + "," + std::string(kLoopbackNoProxy);
  return settings;
}

}  // namespace kivotra::host
