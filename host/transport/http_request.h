#pragma once
// One request as the transport sends it: everything curl needs, already checked and decided on
// the main thread, so the transport thread only copies it into an easy handle.
#include <cstddef>
#include <optional>
#include <string>

#include "host/transport/proxy_env.h"
#include "host/transport/request_check.h"

namespace kivotra::host {

// The most a response body is read into memory when it is read whole (a `workflow_http_request`
// answer, the error page of a stream). Web services answer in kilobytes to a few megabytes; past
// this the call fails rather than hold the body.
inline constexpr std::size_t kResponseBodyLimit = 64u << 20;

struct HttpRequest {
  std::string method = "POST";      // a valid token, sent exactly as given
  std::string url;                  // passed to curl untouched
  HeaderList headers;               // sendable names and values (see request_check.h)
  std::optional<std::string> body;  // nullopt: the request has no body
  ProxySettings proxy;
};

}  // namespace kivotra::host
