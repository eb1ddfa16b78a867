#pragma once
// Which proxy a request uses, decided from the usual environment variables. The decision is
// made here and handed to curl explicitly (CURLOPT_PROXY, CURLOPT_NOPROXY), so curl never reads
// the environment on the transport thread and two deliberate differences from curl hold:
//   - upper-case HTTP_PROXY is honoured for http URLs when http_proxy is unset (curl ignores it
//     to protect CGI programs, which a desktop program is not);
//   - loopback (localhost, 127.0.0.0/8, ::1) never goes through a proxy, because a proxy cannot
//     reach this machine's own services.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kivotra::host {

// A copy of the proxy variables; unset and empty variables are both absent, as curl treats them.
class ProxyEnvironment {
 public:
  // Reads the process environment. Main thread only: getenv races with setenv elsewhere.
  static ProxyEnvironment fromProcess();
  // For tests: the variables given by `lookup`.
  static ProxyEnvironment from(
      const std::function<std::optional<std::string>(const char*)>& lookup);

  // The variable's value, or nullopt when it is unset or empty.
  std::optional<std::string> get(std::string_view name) const;

 private:
  std::map<std::string, std::string, std::less<>> values_;
};

// The two curl options of one request.
struct ProxySettings {
  std::string proxy;    // CURLOPT_PROXY; "" means no proxy
  std::string noProxy;  // CURLOPT_NOPROXY; curl matches the request's host against it
};

// The hosts that never use a proxy, in curl's no-proxy syntax.
inline constexpr std::string_view kLoopbackNoProxy = "localhost,127.0.0.0/8,::1";

// The proxy settings for `url`:
//   http:  http_proxy, else HTTP_PROXY, else all_proxy, else ALL_PROXY;
//   https: https_proxy, else HTTPS_PROXY, else all_proxy, else ALL_PROXY;
//   a URL without "scheme://" counts as http (curl guesses the same); other schemes get none.
// noProxy is no_proxy (else NO_PROXY) followed by the loopback hosts; "*" stays "*".
ProxySettings proxySettingsFor(std::string_view url, const ProxyEnvironment& env);

}  // namespace kivotra::host
