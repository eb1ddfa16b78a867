/*
 * Answers requests itself instead of forwarding them: CONNECT gets an empty 403, and anything else
 * a 200 whose body comes from answerFor, so a test can compute the expected text with the same
 * function.
 */
#include "tests/support/test_proxy.h"

namespace kivotra::testsupport {

TestProxy::TestProxy() {
  server_.respondToOthers([](const RecordedRequest& request) {
    if (request.method == "CONNECT") return ScriptedResponse::text(403, "Forbidden", "");
    return ScriptedResponse::text(200, "OK", answerFor(request.method, request.target));
  });
}

std::string TestProxy::url() const {
  return "http://127.0.0.1:" + std::to_string(server_.port());
}

std::string TestProxy::answerFor(const std::string& method, const std::string& target) {
  return "proxied " + method + " " + target;
}

}  // namespace kivotra::testsupport
