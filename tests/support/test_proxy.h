#pragma once
// A forward proxy for tests that only shows whether it was used: it answers every absolute-URI
// request itself ("proxied {method} {target}", status 200) and refuses every CONNECT with 403,
// recording both. It never reaches another host, so requests for names that do not resolve
// (such as "example.invalid") show up here when, and only when, a proxy is used for them.
#include <string>
#include <vector>

#include "tests/support/http_test_server.h"

namespace kivotra::testsupport {

class TestProxy {
 public:
  TestProxy();

  // "http://127.0.0.1:{port}", the form proxy variables take.
  std::string url() const;
  std::vector<RecordedRequest> requests() const { return server_.requests(); }
  // The body of the answer to a proxied request for `method` `target`.
  static std::string answerFor(const std::string& method, const std::string& target);

 private:
  HttpTestServer server_;
};

}  // namespace kivotra::testsupport
