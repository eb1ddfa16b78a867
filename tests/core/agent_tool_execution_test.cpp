// Carrying out a model's tool call: the local results, the `workflow_http_request` that an HTTP
// tool sends (against a fake host, then once through the real one), and the result texts.
#include <gtest/gtest.h>

#include <optional>

#include "core/base/json_util.h"
#include "core/tool/tool_execution.h"
#include "host/core_host_port.h"
#include "host/host_context.h"
#include "host/main_dispatch.h"
#include "tests/core/fake_host_port.h"
#include "tests/support/http_test_server.h"
#include "tests/support/main_loop.h"

namespace kivotra::tool {
namespace {

using model::HostOutcome;
using model::testing::FakeHostPort;

AgentTool tool(const char* json) {
  return AgentTool(Json::parse(json));
}

// Runs one execution against `port`; the outcome is there once the callback ran.
struct Execution {
  // Empty until the callback runs, which keeps "no answer yet" apart from a failed outcome.
  std::optional<ToolOutcome> outcome;
  // Counted apart from the outcome, because a second callback would overwrite the first and
  // otherwise go unnoticed.
  int calls = 0;
};

// Starts the execution and returns without waiting. Local results are already in the returned
// object; for an HTTP tool it stays empty until the port delivers the host's answer.
std::shared_ptr<Execution> execute(model::HostPort& port, const AgentTool& t,
                                   std::string_view argumentText) {
  // The callback holds its own reference, so an answer that comes after the test let go of the
  // execution still writes to live memory.
  auto execution = std::make_shared<Execution>();
  // The bridge is gone when this function returns, but an HTTP answer arrives later. The pending
  // call therefore has to work without the bridge object; only the port outlives it.
  model::HostBridge bridge(port);
  executeTool(bridge, t, argumentText, [execution](ToolOutcome outcome) {
    ++execution->calls;
    execution->outcome = std::move(outcome);
  });
  return execution;
}

// A missing or empty executor behaves like "echo": the result repeats the tool's name untrimmed,
// with the arguments as parseToolArguments reads them. The executor is compared by exact letter
// case, so "HTTP" is unsupported even with a URL.
TEST(ExecuteTool, AnswersWithoutTheHostUnlessTheToolIsHttpWithAUrl) {
  struct Case {
    const char* tool;
    const char* arguments;
    const char* result;
  };
  const Case cases[] = {
      {R"({"name":"lookup"})", R"({"q": 1})", R"({"ok":true,"tool":"lookup","arguments":{"q":1}})"},
      {R"({"name":"lookup","executor":""})", "5",
       R"({"ok":true,"tool":"lookup","arguments":{"value":5}})"},
      {R"({"name":" spaced ","executor":"echo"})", "not json",
       R"({"ok":true,"tool":" spaced ","arguments":{"raw":"not json"}})"},
      {R"({"name":"lookup","executor":"echo"})", "",
       R"({"ok":true,"tool":"lookup","arguments":{}})"},
      {R"({"name":"web","executor":"http"})", "{}", R"({"ok":false,"error":"Tool URL is empty"})"},
      {R"({"name":"web","executor":"http","url":""})", "{}",
       R"({"ok":false,"error":"Tool URL is empty"})"},
      {R"({"name":"py","executor":"python","url":"http://x"})", "{}",
       R"({"ok":false,"error":"Unsupported executor: python"})"},
      {R"({"name":"web","executor":"HTTP","url":"http://x"})", "{}",
       R"({"ok":false,"error":"Unsupported executor: HTTP"})"},
  };
  // Each case gets a fresh port, so a recorded call can only come from that case.
  for (const Case& c : cases) {
    FakeHostPort port;
    auto execution = execute(port, tool(c.tool), c.arguments);
    EXPECT_EQ(execution->calls, 1) << c.tool << " answers before executeTool returns";
    // Refusals are successful outcomes too. The failure is told inside the text, as "ok":false
    // with an error.
    EXPECT_EQ(execution->outcome, ToolOutcome::success(c.result)) << c.tool;
    EXPECT_TRUE(port.calls.empty()) << c.tool;
  }
}

// For GET the body is null and no content type is added. Other methods send the filled body
// template or, without one, the arguments as JSON, with a default JSON content type unless the
// tool names its own. The method is compared exactly, so "get" and "" count as other methods.
TEST(ExecuteTool, SendsOneHttpRequestBuiltFromTheToolAndTheArguments) {
  struct Case {
    const char* name;
    const char* tool;
    const char* arguments;
    const char* request;  // the arguments of `workflow_http_request`
  };
  // In the first case {{m}} has no argument and leaves "m=" bare, and {{o}} puts its JSON into the
  // URL without percent-encoding. In the third, the arguments are parsed and dumped again, which
  // turns 1.0 into 1 and removes the spaces.
  const Case cases[] = {
      {"GET: URL filled, no body, no content type",
       R"({"executor":"http","url":"https://api.test/s?q={{q}}&n={{ n }}&m={{m}}&o={{o}}","method":"GET"})",
       R"({"q":"cat","n":3,"o":{"a":[1]}})",
       R"({"url":"https://api.test/s?q=cat&n=3&m=&o={\"a\":[1]}","method":"GET","headers":{},"body":null})"},
      {"GET when the method is missing, the tool's headers as they are",
       R"({"executor":"http","url":"https://api.test/","headers":{"Authorization":"Bearer k"},"bodyTemplate":"ignored"})",
       "{}",
       R"({"url":"https://api.test/","method":"GET","headers":{"Authorization":"Bearer k"},"body":null})"},
      {"POST without a template sends the arguments as JSON",
       R"({"executor":"http","url":"https://api.test/","method":"POST"})",
       R"({"a": 1.0, "b": "x"})",
       R"({"url":"https://api.test/","method":"POST","headers":{"Content-Type":"application/json"},"body":"{\"a\":1,\"b\":\"x\"}"})"},
      {"a tool's Content-Type wins, its other headers are added",
       R"({"executor":"http","url":"u","method":"POST","headers":{"X-Key":"v","Content-Type":"text/plain"}})",
       "hi",
       R"({"url":"u","method":"POST","headers":{"X-Key":"v","Content-Type":"text/plain"},"body":"{\"raw\":\"hi\"}"})"},
      {"a content type in other letter case replaces ours too",
       R"({"executor":"http","url":"u","method":"POST","headers":{"content-type":"text/csv"}})", "",
       R"({"url":"u","method":"POST","headers":{"content-type":"text/csv"},"body":"{}"})"},
      {"PUT with a body template",
       R"({"executor":"http","url":"u","method":"PUT","bodyTemplate":"{\"query\":\"{{q}}\",\"n\":{{n}}}"})",
       R"({"q":"猫","n":0.5})",
       R"({"url":"u","method":"PUT","headers":{"Content-Type":"application/json"},"body":"{\"query\":\"猫\",\"n\":0.5}"})"},
      {"HEAD carries a body like every method but GET",
       R"({"executor":"http","url":"u","method":"HEAD"})", "[1]",
       R"({"url":"u","method":"HEAD","headers":{"Content-Type":"application/json"},"body":"{\"value\":[1]}"})"},
      {"a lower-case get is not GET", R"({"executor":"http","url":"u","method":"get"})", "{}",
       R"({"url":"u","method":"get","headers":{"Content-Type":"application/json"},"body":"{}"})"},
      {"an empty method stays empty (the host refuses it)",
       R"({"executor":"http","url":"u","method":""})", "{}",
       R"({"url":"u","method":"","headers":{"Content-Type":"application/json"},"body":"{}"})"},
      {"a header value that is no text goes to the host as it is",
       R"({"executor":"http","url":"u","headers":{"X-N":5}})", "{}",
       R"({"url":"u","method":"GET","headers":{"X-N":5},"body":null})"},
  };
  for (const Case& c : cases) {
    FakeHostPort port;
    auto execution = execute(port, tool(c.tool), c.arguments);
    // An assertion that stops the test, because the next lines index calls[0].
    ASSERT_EQ(port.calls.size(), 1u) << c.name;
    EXPECT_EQ(port.calls[0].command, "workflow_http_request") << c.name;
    EXPECT_EQ(base::dumpJson(port.calls[0].args), c.request) << c.name;
    EXPECT_EQ(execution->calls, 0) << c.name << ": nothing before the host answers";
  }
}

// "ok" is true from 200 to 299; 199 and 300 mark the two edges. Whatever the status, the outcome
// itself is a success and the body is passed on. The answer's headers are left out, and a JSON
// body stays an escaped string instead of becoming a nested object.
TEST(ExecuteTool, ReportsTheHttpAnswerWhateverItsStatus) {
  struct Case {
    const char* payload;
    const char* result;
  };
  const Case cases[] = {
      {R"({"status":200,"headers":{"x":"y"},"body":"hi"})",
       R"({"ok":true,"status":200,"body":"hi"})"},
      {R"({"status":299,"headers":{},"body":""})", R"({"ok":true,"status":299,"body":""})"},
      {R"({"status":199,"headers":{},"body":""})", R"({"ok":false,"status":199,"body":""})"},
      {R"({"status":300,"headers":{},"body":"moved"})",
       R"({"ok":false,"status":300,"body":"moved"})"},
      {R"({"status":404,"headers":{},"body":"<h1>\"Not\" found</h1>\n"})",
       R"({"ok":false,"status":404,"body":"<h1>\"Not\" found</h1>\n"})"},
      {R"({"status":500,"headers":{},"body":"{\"error\":\"boom\"}"})",
       R"({"ok":false,"status":500,"body":"{\"error\":\"boom\"}"})"},
  };
  for (const Case& c : cases) {
    FakeHostPort port;
    auto execution = execute(port, tool(R"({"executor":"http","url":"u"})"), "{}");
    // Answers the first recorded call by its index. The callback has run by the time this returns,
    // so the result can be checked without a loop.
    port.answer(0, HostOutcome::success(Json::parse(c.payload)));
    EXPECT_EQ(execution->calls, 1) << c.payload;
    EXPECT_EQ(execution->outcome, ToolOutcome::success(c.result)) << c.payload;
  }
}

// The limit counts UTF-16 units, not bytes or characters. 12000 of "中" take 36000 bytes in UTF-8
// and are still kept whole, while an emoji outside the basic plane uses two units.
TEST(ExecuteTool, CutsTheBodyAt12000Utf16Units) {
  struct Case {
    const char* name;
    std::string body;
    std::string kept;
  };
  const std::string a12000(12000, 'a');
  // Built by appending, since the string constructor with a count repeats a single char and "中"
  // takes three bytes.
  std::string wide20000, wide12000;
  for (int i = 0; i < 20000; ++i)
    wide20000 += "中";
  for (int i = 0; i < 12000; ++i)
    wide12000 += "中";
  // With 11999 letters the emoji fills units 12000 and 12001, so its first half is kept and
  // becomes U+FFFD. With 11998 letters it fills 11999 and 12000 and survives whole, and only "bbb"
  // is cut.
  const Case cases[] = {
      {"20000 characters", std::string(20000, 'a'), a12000},
      {"exactly 12000", a12000, a12000},
      {"wide characters count one each", wide20000, wide12000},
      // The pair's second half would be unit 12001: the first half alone cannot stand as text.
      {"a surrogate pair across the cut", std::string(11999, 'a') + "😀bbb",
       std::string(11999, 'a') + "\uFFFD"},
      {"a surrogate pair just before the cut", std::string(11998, 'a') + "😀bbb",
       std::string(11998, 'a') + "😀"},
  };
  for (const Case& c : cases) {
    FakeHostPort port;
    auto execution = execute(port, tool(R"({"executor":"http","url":"u"})"), "{}");
    // Built member by member, so the long body needs no JSON escaping by hand.
    Json payload = Json::object();
    payload["status"] = 200;
    payload["headers"] = Json::object();
    payload["body"] = c.body;
    port.answer(0, HostOutcome::success(payload));
    // Stops the test before the result of a missing or failed outcome is read below.
    ASSERT_TRUE(execution->outcome && execution->outcome->ok) << c.name;
    Json result = Json::parse(execution->outcome->result);
    EXPECT_EQ(result["body"], c.kept) << c.name;
  }
}

// A command that fails gives a failed outcome carrying the host's text unchanged. This differs
// from an HTTP error status, which is a successful outcome with "ok":false.
TEST(ExecuteTool, FailsWithTheHostsTextWhenTheCommandFails) {
  FakeHostPort port;
  auto execution =
      execute(port, tool(R"({"executor":"http","url":"u","method":"BAD METHOD"})"), "");
  port.answer(0, HostOutcome::failure("Invalid HTTP method: invalid HTTP method"));
  EXPECT_EQ(execution->calls, 1);
  EXPECT_EQ(execution->outcome, ToolOutcome::failure("Invalid HTTP method: invalid HTTP method"));
}

// Names are compared without trimming or case folding, and the first of several equal names wins:
// "search" finds n 1, not n 2. The result points into the caller's list, so it is valid only as
// long as that list is left alone; null means no match.
TEST(ToolLookup, RoutesByExactNameAndAnswersUnknownNames) {
  std::vector<AgentTool> tools = {tool(R"({"name":" search","n":0})"),
                                  tool(R"({"name":"search","n":1})"),
                                  tool(R"({"name":"search","n":2})")};
  ASSERT_NE(findTool(tools, "search"), nullptr);
  EXPECT_EQ(findTool(tools, "search")->json()["n"], 1);
  EXPECT_EQ(findTool(tools, " search"), &tools[0]);
  EXPECT_EQ(findTool(tools, "Search"), nullptr);
  // With no tools, even the empty name finds nothing.
  EXPECT_EQ(findTool({}, ""), nullptr);

  EXPECT_EQ(unknownToolResult("search"), R"({"ok":false,"error":"Unknown tool: search"})");
  // The name is escaped as JSON, so quotes in it cannot break the result text.
  EXPECT_EQ(unknownToolResult("say \"hi\""), R"({"ok":false,"error":"Unknown tool: say \"hi\""})");
}

// Through the real host: the request that reaches a server and the result the model gets.
class HttpToolThroughHost : public ::testing::Test {
 protected:
  // gtest calls this before it destroys the fixture, so the port and the host still exist while
  // the queue is drained.
  void TearDown() override {
    // Answers the host posted after a test ended run now, while everything they name lives.
    host::drainMainQueue();
  }

  // The real host answers through the main loop, so the loop has to run until the callback has
  // fired. If it never does, the expectations fail and a "no answer" outcome is returned, which
  // saves the caller from reading an empty optional.
  ToolOutcome run(const AgentTool& t, std::string_view argumentText) {
    auto execution = execute(port_, t, argumentText);
    EXPECT_TRUE(testsupport::runMainLoopUntil([&] { return execution->calls > 0; }));
    EXPECT_EQ(execution->calls, 1);
    return execution->outcome.value_or(ToolOutcome::failure("no answer"));
  }

  // The order matters: port_ is built from host_.registry, so host_ must be declared before it.
  // Destruction runs the other way, with the port first and the server last.
  testsupport::HttpTestServer server_;
  host::HostContext host_;
  host::CoreHostPort port_{host_.registry};
};

// Follows two tools to a local server and back. Each run waits for its answer before the next
// starts, which fixes the order of the recorded requests: the POST is 0, the GET is 1.
TEST_F(HttpToolThroughHost, PostSendsJsonAndGetSendsNoBody) {
  server_.respond("/items", testsupport::ScriptedResponse::text(201, "Created", R"({"id":7})"));
  server_.respond("/missing", testsupport::ScriptedResponse::text(404, "Not Found", "gone"));

  Json post =
      Json::parse(R"({"name":"add","executor":"http","method":"POST","headers":{"X-Key":"k"}})");
  // The server's address is known only at run time, so the URL is added after parsing.
  post["url"] = server_.url("/items");
  EXPECT_EQ(run(AgentTool(post), R"({"title":"milk"})"),
            ToolOutcome::success(R"({"ok":true,"status":201,"body":"{\"id\":7}"})"));

  Json get = Json::parse(R"({"name":"find","executor":"http"})");
  // Only the "?q={{q}}" part is a template; the argument "tea" makes the target "/missing?q=tea",
  // as checked below.
  get["url"] = server_.url("/missing") + "?q={{q}}";
  EXPECT_EQ(run(AgentTool(get), R"({"q":"tea"})"),
            ToolOutcome::success(R"({"ok":false,"status":404,"body":"gone"})"));

  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].body, R"({"title":"milk"})");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].header("X-Key"), "k");
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].target, "/missing?q=tea");
  EXPECT_EQ(requests[1].body, "");
  // No header at all, which is different from an empty one: GET gets no default content type.
  EXPECT_EQ(requests[1].header("Content-Type"), std::nullopt);
}

// executeTool passes the number 5 on as it is, and the host then refuses the command. The outcome
// is a failure with some error text, whose wording is left open here.
TEST_F(HttpToolThroughHost, AHeaderThatIsNoTextFailsTheExecution) {
  Json t = Json::parse(R"({"name":"web","executor":"http","headers":{"X-N":5}})");
  t["url"] = server_.url("/");
  ToolOutcome outcome = run(AgentTool(t), "{}");
  EXPECT_FALSE(outcome.ok);
  EXPECT_FALSE(outcome.error.empty());
  // No connection was opened, so the header is rejected before anything reaches the network.
  EXPECT_EQ(server_.connectionCount(), 0u);
}

}  // namespace
}  // namespace kivotra::tool
