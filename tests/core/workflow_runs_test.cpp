// Runs as the window and the terminal start them (WorkflowRuns over the real host and the mock
// LLM server): their events, and stopping them while a model streams and while an HTTP request
// is out.
#include <gtest/gtest.h>

#include "core/base/json_util.h"
#include "core/workflow/workflow_runs.h"
#include "host/core_host_port.h"
#include "host/glib_event_loop.h"
#include "host/host_context.h"
#include "host/main_dispatch.h"
#include "tests/support/main_loop.h"
#include "tests/support/mock_llm_server.h"

namespace kivotra::workflow {
namespace {

using testsupport::MockLlmServer;
using testsupport::runMainLoopUntil;

// The tests here run a graph built from JSON text through WorkflowRuns and pump the main loop
// until an awaited event or the outcome has arrived. Events reach the fixture through one sink and
// collect in events_, while the outcome comes separately through the callback given at the start.
// The three stopping tests hold a reply back behind the server's gate "rest", so that the cancel
// falls inside the stream or request whatever the timing.
WorkflowGraph graphOf(const char* text) {
  return graphFromJson(Json::parse(text));
}

class WorkflowRunsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runs_.setEventSink([this](const base::EngineEvent& event) {
      EXPECT_EQ(event.engine, "workflow");
      events_.push_back(event.data);
    });
  }
  // Runs while the members still exist. Opening the gate lets go a reply that is still held, as
  // after the streaming test or a failed ASSERT, and draining the queue then runs what was posted
  // to the main loop before runs_ and events_ are destroyed.
  void TearDown() override {
    server_.openGate("rest");
    host::drainMainQueue();
  }

  RunSetup setup(const std::string& graph) {
    RunSetup setup;
    std::string text = graph;
    // The address is filled in before parsing, as the graph constants cannot know it:
    // "$MOCK/api/slow" becomes the server's URL followed by /api/slow. The 5 below is the length
    // of "$MOCK".
    for (std::size_t at = text.find("$MOCK"); at != std::string::npos; at = text.find("$MOCK"))
      text.replace(at, 5, server_.url());
    setup.agent.graph = graphOf(text.c_str());
    model::ModelConfig model;
    // Must equal the modelConfigId of the llm node in kModelGraph, or that node has no model to
    // run with.
    model.id = "m1";
    model.baseUrl = server_.url("/v1");
    model.model = "mock";
    setup.models = {model};
    setup.model = model;
    return setup;
  }

  // The events' types, with the node for node events.
  std::vector<std::string> types() const {
    // Gives entries such as "node-start s" for a node and plain "end" for the run, so a whole
    // sequence can be compared at once.
    std::vector<std::string> out;
    for (const Json& event : events_)
      out.push_back(base::stringOr(event, "type", "") +
                    (event.contains("nodeId") ? " " + event["nodeId"].get<std::string>() : ""));
    return out;
  }
  bool sawType(const std::string& type) const {
    for (const Json& event : events_)
      if (event["type"] == type) return true;
    return false;
  }

  // The order of declaration matters: port_ takes the registry of host_, and runs_ takes loop_ and
  // port_. Destruction goes the other way, so runs_ is gone before what it was built from.
  MockLlmServer server_;
  host::HostContext host_;
  host::CoreHostPort port_{host_.registry};
  host::GlibEventLoop loop_;
  WorkflowRuns runs_{loop_, port_};
  std::vector<Json> events_;
};

constexpr const char* kModelGraph = R"({"id": "g", "name": "g", "nodes": [
  {"id": "s", "type": "start", "label": "开始", "config": {"inputs": []}},
  {"id": "l", "type": "llm", "label": "大模型", "config": {"modelConfigId": "m1", "userPrompt": "hi"}},
  {"id": "e", "type": "end", "label": "结束", "config": {}}],
  "edges": [{"id": "1", "source": "s", "target": "l"}, {"id": "2", "source": "l", "target": "e"}]})";

TEST_F(WorkflowRunsTest, StoppingWhileAModelStreamsEndsTheRunAtOnce) {
  // "Hel" and "lo" come at once, and " never" waits for the gate, so the stream is still open when
  // the run is cancelled.
  server_.setScenario(Json::parse(
      R"([{"pieces": [{"text": "Hel"}, {"text": "lo"}, {"text": " never", "gate": "rest"}, {"done": true}]}])"));
  std::optional<Result<WorkflowRunResult>> ended;
  std::string id =
      runs_.startRun(setup(kModelGraph), "x", [&](const auto& result) { ended = result; });
  // The first text event proves that the stream has begun; a cancel before it could stop the run
  // at an earlier point.
  ASSERT_TRUE(runMainLoopUntil([&] { return sawType("node-output"); }));
  EXPECT_TRUE(runs_.cancel(id));
  // Without waiting for the rest of the stream (its gate stays shut).
  ASSERT_TRUE(runMainLoopUntil([&] { return ended.has_value(); }));
  // There are two layers: has_value() tells that the callback ran, and the Result inside is false
  // when the run ended with an error.
  ASSERT_FALSE(*ended);
  EXPECT_TRUE(ended->error().cancelled);
  EXPECT_EQ(ended->error().message, "运行已取消");
  std::vector<std::string> seen = types();
  // Keeps the index size() - 2 below from wrapping round when too few events came.
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen[seen.size() - 2], "node-error l");
  EXPECT_EQ(events_.back(),
            Json::parse(R"({"type": "end", "status": "cancelled", "error": "运行已取消"})"));
  EXPECT_FALSE(runs_.cancel(id)) << "an ended run is gone";
  ASSERT_TRUE(runMainLoopUntil([&] { return runs_.runningCount() == 0; }));
}

constexpr const char* kHttpGraph = R"({"id": "g", "name": "g", "nodes": [
  {"id": "s", "type": "start", "label": "开始", "config": {"inputs": []}},
  {"id": "h", "type": "http-request", "label": "请求", "config": {"url": "$MOCK/api/slow"}},
  {"id": "e", "type": "end", "label": "结束", "config": {}}],
  "edges": [{"id": "1", "source": "s", "target": "h"}, {"id": "2", "source": "h", "target": "e"}]})";

TEST_F(WorkflowRunsTest, StoppingWhileAnHttpRequestIsOutStopsBeforeTheNextNode) {
  // The gate is on the head of the reply, so the request stays unanswered until the test opens it.
  server_.setScenario(
      Json::parse(R"([{"match": {"path": "/api/slow"}, "headGate": "rest", "body": {"ok": 1}}])"));
  std::optional<Result<WorkflowRunResult>> ended;
  std::string id =
      runs_.startRun(setup(kHttpGraph), "x", [&](const auto& result) { ended = result; });
  // Once the server has seen the request, the cancel cannot come before node h has sent it.
  ASSERT_TRUE(server_.waitForRequests(1, std::chrono::seconds(10)));
  EXPECT_TRUE(runs_.cancel(id));
  // The request is awaited: the run has not ended yet.
  runMainLoopUntil([] { return false; }, std::chrono::milliseconds(100));
  EXPECT_FALSE(ended.has_value());
  server_.openGate("rest");
  ASSERT_TRUE(runMainLoopUntil([&] { return ended.has_value(); }));
  ASSERT_FALSE(*ended);
  EXPECT_TRUE(ended->error().cancelled);
  // Node h still reports success because its reply was awaited; the cancel takes effect after it,
  // so there is no "node-start e".
  EXPECT_EQ(types(), (std::vector<std::string>{"node-start s", "node-success s", "node-start h",
                                               "node-success h", "end"}));
}

TEST_F(WorkflowRunsTest, ADebugRunStoppedDuringItsRequestShowsTheNodesResult) {
  server_.setScenario(
      Json::parse(R"([{"match": {"path": "/api/slow"}, "headGate": "rest", "body": {"ok": 1}}])"));
  std::optional<Result<NodeDebugResult>> ended;
  NodeDebugInput input;
  // Only node h is debugged, so no next node is left for the cancel to hold back: the reply
  // becomes a normal result and the last event says "success".
  input.nodeId = "h";
  std::string id =
      runs_.startDebug(setup(kHttpGraph), input, [&](const auto& result) { ended = result; });
  ASSERT_TRUE(server_.waitForRequests(1, std::chrono::seconds(10)));
  runs_.cancel(id);
  server_.openGate("rest");
  ASSERT_TRUE(runMainLoopUntil([&] { return ended.has_value(); }));
  ASSERT_TRUE(*ended);
  EXPECT_EQ((*ended)->output, Json::parse(R"({"ok": 1})"));
  ASSERT_FALSE(events_.empty());
  EXPECT_EQ(events_.back()["status"], "success");
  std::vector<std::string> traces;
  for (const Json& event : events_)
    if (event["type"] == "trace") traces.push_back(event["entry"]["type"]);
  EXPECT_EQ(traces, (std::vector<std::string>{"input", "http-request", "http-response", "output"}));
}

TEST_F(WorkflowRunsTest, StreamedTextGoesOutOncePerFrameAndBeforeTheNodesEnd) {
  Json texts = Json::array();
  for (int i = 0; i < 200; ++i)
    texts.push_back("w" + std::to_string(i) + " ");
  // The nested braces build [{"reply": {"texts": [...]}}], one reply made of the 200 pieces "w0 "
  // to "w199 ".
  server_.setScenario(Json::array({{{"reply", {{"texts", texts}}}}}));
  std::optional<Result<WorkflowRunResult>> ended;
  runs_.startRun(setup(kModelGraph), "x", [&](const auto& result) { ended = result; });
  ASSERT_TRUE(runMainLoopUntil([&] { return ended.has_value(); }));
  ASSERT_TRUE(*ended);
  std::size_t outputs = 0;
  std::string lastText;
  for (std::size_t i = 0; i < events_.size(); ++i) {
    if (events_[i]["type"] != "node-output") continue;
    ++outputs;
    // Overwritten, not appended: an event's value is the whole text so far, so the last one must
    // equal all the pieces joined.
    lastText = events_[i]["value"];
    EXPECT_EQ(events_[i + 1]["type"] != "node-output", true) << "two text events in a row";
  }
  // The exact count depends on timing, so only the bound is checked: fewer than 200 events means
  // that some pieces were merged.
  EXPECT_LT(outputs, 200u) << "every piece went out on its own";
  std::string whole;
  for (const Json& text : texts)
    whole += text.get<std::string>();
  EXPECT_EQ(lastText, whole) << "the node ended before its whole text went out";
}

}  // namespace
}  // namespace kivotra::workflow
