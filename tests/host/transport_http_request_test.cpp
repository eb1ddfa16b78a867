// `workflow_http_request` through the command registry against a loopback server.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/http_test_server.h"
#include "tests/support/transport_harness.h"

namespace kivotra::testsupport {
namespace {

// The UTF-8 bytes of U+FFFD, the replacement character.
const std::string kFFFD = "\xEF\xBF\xBD";

// Each test gets its own server and harness, so request and connection counts start at zero. The
// harness is declared last and destroyed first, while the server it talks to still exists. The
// member called host does not get in the way of the namespace, because a name before :: is looked
// up among namespaces and types only.
struct WorkflowHttpRequest : ::testing::Test {
  HttpTestServer server;
  TransportHarness host;

  // Calls the command and waits for its answer.
  host::CommandOutcome call(const Json& args) {
    CommandCall pending = host.invoke("workflow_http_request", args);
    EXPECT_TRUE(pending.wait());
    // ASSERT macros can't be used in a function that returns a value, so a timeout is recorded by
    // EXPECT above and turned into a failed outcome here.
    return pending.answered() ? pending.outcome() : host::CommandOutcome::failure("no answer");
  }
};

TEST_F(WorkflowHttpRequest, EveryStatusIsASuccessfulCall) {
  server.respond("/missing", ScriptedResponse::text(404, "Not Found", "<h1>no such page</h1>"));
  host::CommandOutcome outcome = call(httpArgs(server.url("/missing"), "GET"));
  ASSERT_TRUE(outcome.ok) << outcome.error;
  // Comparing the dumped text also fixes the order of the keys, which a comparison of Json objects
  // might not. The length 21 is 4 + 12 + 5 bytes for the opening tag, the words and the closing
  // tag.
  EXPECT_EQ(outcome.value.dump(),
            R"({"status":404,"headers":{"content-type":"text/plain; charset=utf-8",)"
            R"("content-length":"21"},"body":"<h1>no such page</h1>"})");
  EXPECT_TRUE(host.chunks.all().empty()) << "no stream events";
}

TEST_F(WorkflowHttpRequest, HeadersAreOneLowerCaseMapOfPrintableValues) {
  server.respond("/h", ScriptedResponse::text(200, "OK", "")
                           .header("X-Dup", "first")
                           .header("x-dup", "second")
                           .header("X-Bytes", "caf\xC3\xA9")
                           .header("X-Tab", "a\tb")
                           .header("X-Empty", "")
                           .header("Set-Cookie", "a=1")
                           .header("Set-Cookie", "b=2"));
  host::CommandOutcome outcome = call(httpArgs(server.url("/h"), "GET"));
  ASSERT_TRUE(outcome.ok) << outcome.error;
  // Nine fields arrive and seven entries remain, since X-Dup and Set-Cookie each fold to their
  // last value. Only one cookie survives, and X-Bytes keeps its name but loses its value.
  Json expected = {{"content-type", "text/plain; charset=utf-8"},
                   {"x-dup", "second"},
                   {"x-bytes", ""},
                   {"x-tab", "a\tb"},
                   {"x-empty", ""},
                   {"set-cookie", "b=2"},
                   {"content-length", "0"}};
  EXPECT_EQ(outcome.value["headers"], expected);
}

TEST_F(WorkflowHttpRequest, OnlyTheFinalResponsesHeadersCount) {
  // The redirect is followed inside one call. Fields gathered from the 302 have to be thrown away
  // when the next response head arrives, or x-from and location would leak into the result.
  server.respond(
      "/a",
      ScriptedResponse::text(302, "Found", "").header("Location", "/b").header("X-From", "a"));
  server.respond("/b", ScriptedResponse::text(200, "OK", "arrived").header("X-To", "b"));
  host::CommandOutcome outcome = call(httpArgs(server.url("/a"), "GET"));
  ASSERT_TRUE(outcome.ok) << outcome.error;
  EXPECT_EQ(outcome.value["status"], 200);
  EXPECT_EQ(outcome.value["body"], "arrived");
  EXPECT_EQ(outcome.value["headers"].count("x-to"), 1u);
  EXPECT_EQ(outcome.value["headers"].count("x-from"), 0u);
  EXPECT_EQ(outcome.value["headers"].count("location"), 0u);
}

TEST_F(WorkflowHttpRequest, SendsTheMethodAndBodyAsGiven) {
  struct Case {
    std::string method;
    Json body;
    std::string sentMethod;
    std::string sentBody;
    std::optional<std::string> contentLength;
  };
  // Content-Length counts bytes and not characters: {"q":"å"} has 9 characters but 10 bytes, as å
  // takes two. Without a body, POST and PATCH still announce 0, while GET, DELETE, OPTIONS and
  // unknown methods send no length. A GET with a body does send both.
  const Case cases[] = {
      {"GET", nullptr, "GET", "", std::nullopt},
      {"post", "x=1", "post", "x=1", "3"},  // not a standard method: letter case kept
      {"get", nullptr, "get", "", std::nullopt},
      {"POST", R"({"q":"å"})", "POST", R"({"q":"å"})", "10"},
      {"POST", nullptr, "POST", "", "0"},  // a POST without a body
      {"PUT", "data", "PUT", "data", "4"},
      {"PATCH", nullptr, "PATCH", "", "0"},
      {"DELETE", nullptr, "DELETE", "", std::nullopt},
      {"OPTIONS", nullptr, "OPTIONS", "", std::nullopt},
      {"PURGE", nullptr, "PURGE", "", std::nullopt},
      {"GET", "with body", "GET", "with body", "9"},
  };
  server.respond("/m", ScriptedResponse::text(200, "OK", "ok"));
  std::size_t seen = 0;
  for (const Case& c : cases) {
    host::CommandOutcome outcome = call(httpArgs(server.url("/m"), c.method, {}, c.body));
    ASSERT_TRUE(outcome.ok) << c.method << ": " << outcome.error;
    EXPECT_EQ(outcome.value["body"], "ok") << c.method;
    std::vector<RecordedRequest> requests = server.requests();
    // The server's list grows over the loop. Exactly one new request per call means nothing was
    // repeated, and makes the last element the one for this case.
    ASSERT_EQ(requests.size(), ++seen);
    const RecordedRequest& sent = requests.back();
    EXPECT_EQ(sent.method, c.sentMethod);
    EXPECT_EQ(sent.body, c.sentBody) << c.method;
    EXPECT_EQ(sent.header("Content-Length"), c.contentLength) << c.method;
    // libcurl adds a form content type of its own to a POST with a body unless told not to, so
    // this has to be suppressed for the "x=1" and JSON cases.
    EXPECT_EQ(sent.header("Content-Type"), std::nullopt) << c.method << ": no type of our own";
    EXPECT_EQ(sent.header("Transfer-Encoding"), std::nullopt) << c.method;
  }
}

TEST_F(WorkflowHttpRequest, AMissingBodyIsNull) {
  server.respond("/m", ScriptedResponse::text(200, "OK", "ok"));
  Json args = httpArgs(server.url("/m"), "POST");
  // Removing the key differs from passing null, which the table of methods covers; both have to
  // end as a POST of length 0.
  args.erase("body");
  host::CommandOutcome outcome = call(args);
  ASSERT_TRUE(outcome.ok) << outcome.error;
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].body, "");
  EXPECT_EQ(server.requests()[0].header("Content-Length"), "0");
}

TEST_F(WorkflowHttpRequest, TheCallersContentTypeIsSent) {
  server.respond("/m", ScriptedResponse::text(200, "OK", "ok"));
  host::CommandOutcome outcome = call(httpArgs(
      server.url("/m"), "POST", {{"Content-Type", "application/json"}, {"X-Empty", ""}}, "{}"));
  ASSERT_TRUE(outcome.ok) << outcome.error;
  EXPECT_EQ(server.requests()[0].header("Content-Type"), "application/json");
  // libcurl reads a header line "X-Empty:" as an order to leave the header out. An empty value
  // needs the form "X-Empty;" to be sent, and a lost header would show here as nullopt.
  EXPECT_EQ(server.requests()[0].header("X-Empty"), "");
}

TEST_F(WorkflowHttpRequest, HeadDoesNotWaitForTheAnnouncedBody) {
  server.respond("/big", ScriptedResponse::text(200, "OK", std::string(5000, 'z')));
  host::CommandOutcome outcome = call(httpArgs(server.url("/big"), "HEAD"));
  ASSERT_TRUE(outcome.ok) << outcome.error;
  EXPECT_EQ(outcome.value["status"], 200);
  EXPECT_EQ(outcome.value["body"], "");
  // The announced length is passed on as received, so it does not match the empty body. Waiting
  // for those 5000 bytes would hang the call, because a HEAD response carries none.
  EXPECT_EQ(outcome.value["headers"]["content-length"], "5000");
  EXPECT_EQ(server.requests()[0].method, "HEAD");
}

TEST_F(WorkflowHttpRequest, InvalidMethodsFailBeforeAnyRequest) {
  for (std::string method : {std::string(""), std::string("GE T"), std::string("GET\r\n"),
                             std::string("G(ET)"), std::string("GÉT"), std::string("GET/1")}) {
    host::CommandOutcome outcome = call(httpArgs(server.url("/m"), method));
    EXPECT_FALSE(outcome.ok) << method;
    EXPECT_EQ(outcome.error, "Invalid HTTP method: invalid HTTP method") << method;
  }
  // Counting connections is stricter than counting requests: the method is refused before a socket
  // to the server is opened.
  EXPECT_EQ(server.connectionCount(), 0u);
}

TEST_F(WorkflowHttpRequest, BadArgumentsFailWithTheGenericTextBeforeAnyRequest) {
  struct Case {
    Json args;
    std::string failure;
  };
  const std::string url = server.url("/m");
  // The first three cases fail on the shape of the arguments, the last two on the content of a
  // header. The third leaves out both method and body, yet only method is reported, because a
  // missing body is allowed.
  const Case cases[] = {
      {httpArgs(url, "GET", {{"X-Num", 5}}),
       "invalid args `headers` for command `workflow_http_request`: invalid type: integer `5`, "
       "expected a string"},
      {httpArgs(url, "GET", {}, 12),
       "invalid args `body` for command `workflow_http_request`: invalid type: integer `12`, "
       "expected a string or null"},
      {Json{{"url", url}, {"headers", Json::object()}},
       "invalid args `method` for command `workflow_http_request`: command workflow_http_request "
       "missing required key method"},
      {httpArgs(url, "GET", {{"Bad Name", "v"}}), "invalid HTTP header name \"Bad Name\""},
      {httpArgs(url, "GET", {{"X", "a\r\nY: b"}}),
       "invalid HTTP header value for \"X\": control characters are not allowed"},
  };
  for (const Case& c : cases) {
    host::CommandOutcome outcome = call(c.args);
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.error, c.failure);
  }
  EXPECT_EQ(server.connectionCount(), 0u);
}

TEST_F(WorkflowHttpRequest, TheBodyIsDecodedLossily) {
  server.respond("/bytes", ScriptedResponse::text(200, "OK", "ok \xFF then cut \xE2\x82"));
  host::CommandOutcome outcome = call(httpArgs(server.url("/bytes"), "GET"));
  ASSERT_TRUE(outcome.ok) << outcome.error;
  // The lone \xFF becomes one replacement character. \xE2\x82 is the start of a three-byte
  // sequence that the end of the body cuts off, and the two bytes together also become one, not
  // two.
  EXPECT_EQ(outcome.value["body"], "ok " + kFFFD + " then cut " + kFFFD);
}

TEST_F(WorkflowHttpRequest, FailuresAreCurlsDescriptionWithoutPrefix) {
  // The inner server is destroyed at the end of its block, which leaves a port number that was
  // just in use and now has no listener. Connecting to it is refused at once.
  std::uint16_t closedPort = 0;
  {
    HttpTestServer gone;
    closedPort = gone.port();
  }
  // The announced length covers both pieces, 8 bytes, but the connection closes after the first. 8
  // - 4 leaves the 4 bytes named in the expected error.
  server.respond("/cut", ScriptedResponse::text(200, "OK", "half").piece("rest").cutAfter(1));
  struct Case {
    std::string url;
    std::string failure;
  };
  const Case cases[] = {
      {"http://127.0.0.1:" + std::to_string(closedPort) + "/",
       "Failed to connect to 127.0.0.1 port " + std::to_string(closedPort) +
           " after N ms: Couldn't connect to server"},
      {server.url("/cut"), "transfer closed with 4 bytes remaining to read"},
  };
  for (const Case& c : cases) {
    host::CommandOutcome outcome = call(httpArgs(c.url, "GET"));
    EXPECT_FALSE(outcome.ok) << c.url;
    // The connect error contains a measured time that differs from run to run, so it is compared
    // with the number replaced by N.
    EXPECT_EQ(withoutTimings(outcome.error), c.failure);
  }
}

}  // namespace
}  // namespace kivotra::testsupport
