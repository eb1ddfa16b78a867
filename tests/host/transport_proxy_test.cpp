// Proxy variables as `stream_llm` and `workflow_http_request` honour them. Requests for
// "example.invalid" can only succeed through the test proxy (the name never resolves), and
// "0.0.0.0" reaches the loopback server directly without being a loopback name.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>

#include "tests/support/http_test_server.h"
#include "tests/support/test_proxy.h"
#include "tests/support/transport_harness.h"

namespace kivotra::testsupport {
namespace {

// Sends commands under controlled proxy variables and tells from two local servers which way each
// request went. A scoped object puts the variables in place, the harness invokes the command, and
// the test then looks at the returned body and at what the proxy and the loopback server recorded.
// The servers belong to the fixture and keep their records for a whole test, so the loops compare
// counts with values taken just before the call. The environment is shared by the whole process,
// so it has to be set before the invoke and stay until the call has been waited for.
const char* const kProxyVariables[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                       "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};

// Sets exactly the given proxy variables (all others unset) and restores them afterwards.
class ScopedProxyEnvironment {
 public:
  // Visits the whole list, not just the given names, so a proxy configured on the machine running
  // the tests cannot leak into a case. The old value is copied into a string before anything is
  // changed, because the pointer from getenv may not outlive a setenv or unsetenv.
  explicit ScopedProxyEnvironment(const std::map<std::string, std::string>& values) {
    for (const char* name : kProxyVariables) {
      if (const char* old = std::getenv(name)) saved_[name] = old;
      auto value = values.find(name);
      if (value != values.end())
        ::setenv(name, value->second.c_str(), 1);
      else
        ::unsetenv(name);
    }
  }
  // A name without an entry in saved_ did not exist before, so it is unset rather than set to an
  // empty string. One that existed but was empty has an entry and comes back empty.
  ~ScopedProxyEnvironment() {
    for (const char* name : kProxyVariables) {
      auto old = saved_.find(name);
      if (old != saved_.end())
        ::setenv(name, old->second.c_str(), 1);
      else
        ::unsetenv(name);
    }
  }

 private:
  std::map<std::string, std::string> saved_;
};

struct ProxyVariables : ::testing::Test {
  HttpTestServer server;
  TestProxy proxy;
  TransportHarness host;

  // The parameter hides the harness member of the same name inside this function. Each URL built
  // here reaches the same listening port, so only the spelling of the host can change the proxy
  // decision.
  std::string direct(const std::string& host, const std::string& path = "/direct") const {
    return "http://" + host + ":" + std::to_string(server.port()) + path;
  }
};

TEST_F(ProxyVariables, DecideWhetherAPlainHttpRequestGoesThroughTheProxy) {
  server.respond("/direct", ScriptedResponse::text(200, "OK", "direct"));
  const std::string p = proxy.url();
  struct Case {
    const char* what;
    std::map<std::string, std::string> env;
    std::string url;
    bool proxied;
  };
  const Case cases[] = {
      {"lower-case http_proxy", {{"http_proxy", p}}, "http://example.invalid/v1?x=1", true},
      {"upper-case HTTP_PROXY", {{"HTTP_PROXY", p}}, "http://example.invalid/v1", true},
      {"all_proxy", {{"all_proxy", p}}, "http://example.invalid/a", true},
      {"ALL_PROXY", {{"ALL_PROXY", p}}, "http://example.invalid/b", true},
      {"a host that is not loopback by name", {{"http_proxy", p}}, direct("0.0.0.0"), true},
      {"NO_PROXY names the host",
       {{"HTTP_PROXY", p}, {"NO_PROXY", "0.0.0.0"}},
       direct("0.0.0.0"),
       false},
      {"no_proxy names another host",
       {{"http_proxy", p}, {"no_proxy", "example.com"}},
       direct("0.0.0.0"),
       true},
      {"no_proxy star", {{"http_proxy", p}, {"no_proxy", "*"}}, direct("0.0.0.0"), false},
      {"loopback address", {{"http_proxy", p}}, direct("127.0.0.1"), false},
      {"loopback name",
       {{"HTTP_PROXY", p}, {"NO_PROXY", "example.com"}},
       direct("localhost"),
       false},
      {"loopback with ALL_PROXY", {{"ALL_PROXY", p}}, direct("127.0.0.1"), false},
  };
  for (const Case& c : cases) {
    // Declared inside the loop body so that each case restores the environment before the next one
    // sets its own.
    ScopedProxyEnvironment env(c.env);
    std::size_t proxiedBefore = proxy.requests().size();
    std::size_t directBefore = server.requests().size();
    CommandCall call = host.invoke("workflow_http_request", httpArgs(c.url, "GET"));
    ASSERT_TRUE(call.wait()) << c.what;
    ASSERT_TRUE(call.outcome().ok) << c.what << ": " << call.outcome().error;
    // Both counters are checked in both branches: a request sent to the proxy and also directly
    // would return a plausible body but still fail here.
    if (c.proxied) {
      EXPECT_EQ(call.outcome().value["body"], TestProxy::answerFor("GET", c.url)) << c.what;
      EXPECT_EQ(proxy.requests().size(), proxiedBefore + 1) << c.what;
      EXPECT_EQ(server.requests().size(), directBefore) << c.what;
    } else {
      EXPECT_EQ(call.outcome().value["body"], "direct") << c.what;
      EXPECT_EQ(proxy.requests().size(), proxiedBefore) << c.what;
      EXPECT_EQ(server.requests().size(), directBefore + 1) << c.what;
    }
  }
}

TEST_F(ProxyVariables, HttpsGoesThroughTheProxyWithConnect) {
  for (const char* variable : {"https_proxy", "HTTPS_PROXY", "ALL_PROXY"}) {
    ScopedProxyEnvironment env({{variable, proxy.url()}});
    std::size_t before = proxy.requests().size();
    CommandCall call =
        host.invoke("workflow_http_request", httpArgs("https://example.invalid/v1", "GET"));
    ASSERT_TRUE(call.wait()) << variable;
    // The test proxy refuses every tunnel; what matters is that it was asked for one.
    EXPECT_FALSE(call.outcome().ok) << variable;
    std::vector<RecordedRequest> requests = proxy.requests();
    // Stops the test before back() is called on a vector that might be empty.
    ASSERT_EQ(requests.size(), before + 1) << variable;
    EXPECT_EQ(requests.back().method, "CONNECT");
    // A tunnel request names only host and port, so the path "/v1" is absent and 443 comes from
    // the https scheme.
    EXPECT_EQ(requests.back().target, "example.invalid:443");
  }
}

TEST_F(ProxyVariables, StreamsUseTheProxyToo) {
  ScopedProxyEnvironment env({{"HTTP_PROXY", proxy.url()}});
  CommandCall call = host.invoke("stream_llm", streamArgs("http://example.invalid/v1/messages"));
  ASSERT_TRUE(call.wait());
  EXPECT_TRUE(call.outcome().ok) << call.outcome().error;
  EXPECT_EQ(host.chunks.textOf("round-1", "model-a"),
            TestProxy::answerFor("POST", "http://example.invalid/v1/messages"));
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].body, R"({"stream":true})");
}

}  // namespace
}  // namespace kivotra::testsupport
