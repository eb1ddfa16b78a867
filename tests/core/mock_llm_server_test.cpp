// The mock LLM server itself, driven through the host's workflow_http_request as any HTTP
// client would: which entry answers, what it writes, recording and the control requests, and
// the refusal of scenarios with mistakes.
#include <gtest/gtest.h>

#include "tests/support/mock_llm_server.h"
#include "tests/support/transport_harness.h"

namespace kivotra::testsupport {
namespace {

// The zero status and empty body are also what fetch returns after a failure, so the caller's own
// checks fail as well instead of reading a missing value.
struct Answer {
  int status = 0;
  std::string body;
};

// Sends one request through the host command and waits for its answer. A transport failure is
// reported as a test failure here, while an HTTP status such as 404 or 429 is an ordinary result
// for the caller to check.
Answer fetch(TransportHarness& host, const std::string& url, const std::string& method,
             const Json& body = nullptr, const Json& headers = Json::object()) {
  CommandCall call = host.invoke("workflow_http_request", httpArgs(url, method, headers, body));
  EXPECT_TRUE(call.wait());
  // The wait can end without an answer, so this is checked first: the outcome is read only when
  // there is one.
  if (!call.answered() || !call.outcome().ok) {
    ADD_FAILURE() << (call.answered() ? call.outcome().error : "no answer");
    return {};
  }
  return {call.outcome().value["status"].get<int>(),
          call.outcome().value["body"].get<std::string>()};
}

// The first entry that matches and is not used up answers. The three requests to "/x" share a path
// and are told apart by model, header and body text.
TEST(MockLlmServer, EntriesMatchInOrderAndGetUsedUp) {
  MockLlmServer server(Json::parse(R"({"scenarios": [
      {"match": {"model": "b"}, "body": "for b"},
      {"match": {"headers": {"X-Case": "h"}}, "body": "by header"},
      {"match": {"bodyContains": "needle"}, "body": "by body"},
      {"match": {"path": "/once"}, "times": 1, "body": "first"},
      {"match": {"path": "/once"}, "status": 429, "body": "then this"}]})"));
  TransportHarness host;
  EXPECT_EQ(fetch(host, server.url("/x"), "POST", R"({"model":"b"})").body, "for b");
  // The entry asks for "X-Case" and the request sends "x-case": header names match regardless of
  // case.
  EXPECT_EQ(fetch(host, server.url("/x"), "POST", "{}", Json{{"x-case", "h"}}).body, "by header");
  EXPECT_EQ(fetch(host, server.url("/x"), "POST", R"({"hay":"needle"})").body, "by body");
  EXPECT_EQ(fetch(host, server.url("/once"), "GET").body, "first");
  // The first "/once" entry allowed a single use, so the same request now falls through to the
  // next entry with that path.
  Answer second = fetch(host, server.url("/once"), "GET");
  EXPECT_EQ(second.status, 429);
  EXPECT_EQ(second.body, "then this");
  Answer none = fetch(host, server.url("/other"), "GET");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body, "no scenario entry matches this request");
  // Six fetches and six records, so the request that no entry matched is recorded too.
  EXPECT_EQ(server.requests().size(), 6u);
}

// The chosen line ending applies to the lines that the server frames itself. Raw and hex pieces go
// out untouched: the raw piece keeps its bare "\n", and e4 bd a0 are the three UTF-8 bytes of 你.
// String data is written without quotes, an object as compact JSON.
TEST(MockLlmServer, PiecesAreWrittenAsTheirBytes) {
  MockLlmServer server(Json::parse(R"([{"lineEnding": "crlf", "pieces": [
      {"raw": "data: {\"a\"\n"}, {"hex": "e4 bd a0"}, {"comment": "ping"},
      {"event": "ping", "data": {"type": "ping"}}, {"data": "[DONE]"}, {"done": true}]}])"));
  TransportHarness host;
  EXPECT_EQ(fetch(host, server.url("/v1/chat/completions"), "POST", "{}").body,
            "data: {\"a\"\n你: ping\r\n\r\nevent: ping\r\ndata: {\"type\":\"ping\"}\r\n\r\n"
            "data: [DONE]\r\n\r\ndata: [DONE]\r\n\r\n");
}

// The second entry has no match member and so takes any request. It answers "/v1/messages" in the
// Anthropic format because of the path, while "/forced" gets its format from the entry.
TEST(MockLlmServer, FormatFollowsThePathUnlessGiven) {
  MockLlmServer server(Json::parse(R"([{"match": {"path": "/forced"}, "format": "openai",
      "pieces": [{"text": "t"}, {"error": "e"}]}, {"pieces": [{"text": "t"}, {"error": "e"}]}])"));
  TransportHarness host;
  std::string anthropic = fetch(host, server.url("/v1/messages"), "POST", "{}").body;
  EXPECT_NE(anthropic.find("event: content_block_delta\ndata: {\"type\":\"content_block_delta\""),
            std::string::npos);
  EXPECT_NE(anthropic.find(
                "event: error\ndata: {\"type\":\"error\",\"error\":{\"type\":\"overloaded_error\","
                "\"message\":\"e\"}}"),
            std::string::npos)
      << anthropic;
  std::string openAi = fetch(host, server.url("/forced"), "POST", R"({"model":"m9"})").body;
  EXPECT_NE(openAi.find("\"model\":\"m9\""), std::string::npos)
      << "chunks name the requested model";
  EXPECT_NE(openAi.find("data: {\"error\":{\"message\":\"e\""), std::string::npos) << openAi;
}

TEST(MockLlmServer, ControlRequestsAreNotRecorded) {
  MockLlmServer server(Json::parse(R"([{"body": "one"}])"));
  TransportHarness host;
  fetch(host, server.url("/v1/chat/completions"), "POST", R"({"model":"m"})",
        Json{{"Authorization", "Bearer k"}});
  // The list holds one record although this GET is itself a request to the server.
  Json recorded = Json::parse(fetch(host, server.url("/__mock/requests"), "GET").body);
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0]["method"], "POST");
  EXPECT_EQ(recorded[0]["path"], "/v1/chat/completions");
  // Sent as "Authorization" and found in lower case: recorded header names are lowercased.
  EXPECT_EQ(recorded[0]["headers"]["authorization"], "Bearer k");
  EXPECT_EQ(recorded[0]["json"], Json::parse(R"({"model":"m"})"));

  EXPECT_EQ(fetch(host, server.url("/__mock/scenario"), "PUT", R"([{"body": "two"}])").status, 200);
  EXPECT_EQ(fetch(host, server.url("/x"), "GET").body, "two");
  Answer wrong = fetch(host, server.url("/__mock/scenario"), "PUT", R"([{"bogus": 1}])");
  EXPECT_EQ(wrong.status, 400);
  // The reply carries the message inside a JSON string, so the quotes around the member name
  // arrive with a backslash before them.
  EXPECT_NE(wrong.body.find("scenario entry 0: unknown member \\\"bogus\\\""), std::string::npos)
      << wrong.body;
  EXPECT_EQ(fetch(host, server.url("/x"), "GET").body, "two")
      << "a refused scenario changes nothing";

  // By now the fetches of "/x" have been recorded as well, and the list must be empty after this.
  EXPECT_EQ(fetch(host, server.url("/__mock/requests"), "DELETE").status, 200);
  EXPECT_EQ(Json::parse(fetch(host, server.url("/__mock/requests"), "GET").body), Json::array());
}

TEST(MockLlmServer, GatesHoldPiecesUntilOpened) {
  MockLlmServer server(Json::parse(R"([{"pieces": [{"raw": "a"}, {"raw": "b", "gate": "g"}]}])"));
  TransportHarness host;
  CommandCall call = host.invoke("workflow_http_request", httpArgs(server.url("/s"), "GET"));
  // Waits until the server has the request, so that the short wait below measures the gate and not
  // a slow connection.
  ASSERT_TRUE(server.waitForRequests(1, kPatience));
  // The command answers with the whole body, so a closed gate before "b" holds back the answer
  // even though "a" needs no gate. The main loop runs during the wait, so an early answer would be
  // seen.
  EXPECT_FALSE(runMainLoopUntil([&] { return call.answered(); }, std::chrono::milliseconds(50)));
  EXPECT_EQ(fetch(host, server.url("/__mock/gates/g"), "POST").status, 200);
  ASSERT_TRUE(call.wait());
  EXPECT_EQ(call.outcome().value["body"], "ab");
}

// Each message names the entry by its zero-based index, and the piece where there is one. In the
// case with "stauts" the empty entry 0 is accepted, so the index must be 1.
TEST(MockLlmScenario, MistakesAreRefusedWithTheirPlace) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"entries": []})", "a scenario is {\"scenarios\": [entry, …]} or a list of entries"},
      {R"({"scenarios": {}})", "\"scenarios\" must be a list of entries"},
      {R"([5])", "scenario entry 0: is not an object"},
      {R"([{}, {"stauts": 200}])", "scenario entry 1: unknown member \"stauts\""},
      {R"([{"status": "200"}])", "scenario entry 0: status must be an integer"},
      {R"([{"pieces": [{"text": "a", "raw": "b"}]}])",
       "scenario entry 0: piece 0: needs exactly one of raw, hex, data, event, comment, done, "
       "text, toolCall, "
       "error, usage, reasoning"},
      {R"([{"pieces": [{}]}])",
       "scenario entry 0: piece 0: needs exactly one of raw, hex, data, event, comment, done, "
       "text, toolCall, "
       "error, usage, reasoning"},
      {R"([{"pieces": [{"event": "x"}]}])", "scenario entry 0: piece 0: an event needs its data"},
      {R"([{"pieces": [{"text": 5}]}])", "scenario entry 0: piece 0: text must be a string"},
      {R"([{"pieces": [{"text": "a", "pauseMs": 1.5}]}])",
       "scenario entry 0: piece 0: pauseMs must be an integer"},
      {R"([{"format": "gemini"}])", "scenario entry 0: format must be \"openai\" or \"anthropic\""},
      {R"([{"framing": "gzip"}])",
       "scenario entry 0: framing must be \"chunked\", \"content-length\" or \"close\""},
      {R"([{"splitEvery": 0}])", "scenario entry 0: splitEvery must be at least 1"},
      {R"([{"headers": {"X": 1}}])", "scenario entry 0: header \"X\" must be a string"},
  };
  // Messages are compared whole. Only std::invalid_argument is caught, so a different exception
  // type fails the test instead of passing as a refusal.
  for (const auto& [text, message] : cases) {
    try {
      MockLlmScenario scenario(Json::parse(text));
      ADD_FAILURE() << "accepted " << text;
    } catch (const std::invalid_argument& error) {
      EXPECT_EQ(std::string(error.what()), message) << text;
    }
  }
}

}  // namespace
}  // namespace kivotra::testsupport
