// Workflow runs from fixture files (tests/core/fixtures/workflow/*.json), through the real host
// (command registry, curl transport) against the mock LLM server, which also plays the web
// services of HTTP nodes and HTTP tools. Each fixture is one case:
//
//   "graph"     the workflow (own format); "$MOCK" anywhere in the fixture is the server's URL
//   "agent"     optional: maxIteration, memory, systemPrompt, tools (and the run's
//               templateValueLimit)
//   "models"    model configurations; "runModel" the id of the run's model (default: the first)
//   "scenario"  the mock server's scenario
//   "input"     the run's input (whole run), or "debug": {"node": label, "input", "upstream"}
//   "expect"    "events": each event other than node-output as "{type} {label}" and, for
//               node-success, node-error and complete, " = {compact value}" (omitted when the
//               fixture's line has no " = "); "streamed": {label: the node's last streamed text};
//               "output" or "error" (and "cancelled": true); "variables": members the final
//               variables must hold; "traces": the debug run's trace types and titles in order;
//               "requests": [{"path", "target", "method", "body", "json": members the parsed body
//               must hold, "bodyContains", "headers": lower-case header names and values}]
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/base/json_util.h"
#include "core/base/web_json.h"
#include "core/model/model_config.h"
#include "core/tool/agent_tool.h"
#include "core/workflow/workflow_executor.h"
#include "host/core_host_port.h"
#include "host/host_context.h"
#include "host/main_dispatch.h"
#include "tests/support/main_loop.h"
#include "tests/support/mock_llm_server.h"

namespace kivotra::workflow {
namespace {

using testsupport::MockLlmServer;

const std::filesystem::path kFixtures =
    std::filesystem::path(KIVOTRA_SOURCE_DIR) / "tests/core/fixtures/workflow";

std::string readText(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// Whether `actual` holds every member of `expected`, recursively: lists element by element (of
// the same length), other values equal.
bool holds(const Json& actual, const Json& expected) {
  if (expected.is_array()) {
    if (!actual.is_array() || actual.size() != expected.size()) return false;
    for (std::size_t i = 0; i < expected.size(); ++i)
      if (!holds(actual[i], expected[i])) return false;
    return true;
  }
  if (!expected.is_object()) return actual == expected;
  if (!actual.is_object()) return false;
  for (const auto& [name, value] : expected.items()) {
    const Json* member = base::findMember(actual, name);
    if (member == nullptr || !holds(*member, value)) return false;
  }
  return true;
}

class WorkflowFixture : public ::testing::TestWithParam<std::string> {
 protected:
  void TearDown() override {
    host::drainMainQueue();
    host::drainMainQueue();
  }

  host::HostContext host_;
  host::CoreHostPort port_{host_.registry};
  model::HostBridge bridge_{port_};
};

TEST_P(WorkflowFixture, RunsAsExpected) {
  MockLlmServer server;
  std::string text = readText(kFixtures / GetParam());
  replaceAll(text, "$MOCK", server.url());
  Json fixture = Json::parse(text);
  if (fixture.contains("scenario")) server.setScenario(fixture["scenario"]);

  RunAgent agent;
  agent.graph = graphFromJson(fixture["graph"]);
  const Json agentFields = fixture.value("agent", Json::object());
  agent.maxIteration = agentFields.value("maxIteration", std::int64_t{5});
  agent.memory = agentFields.value("memory", Json::array());
  agent.systemPrompt = agentFields.value("systemPrompt", "");
  const Json tools = agentFields.value("tools", Json::array());
  for (const Json& tool : tools)
    agent.tools.emplace_back(tool);
  std::vector<model::ModelConfig> models;
  const Json configs = fixture.value("models", Json::array());
  for (const Json& config : configs)
    models.push_back(model::modelConfigFromJson(config));
  const model::ModelConfig* runModel = models.empty() ? nullptr : &models.front();
  if (fixture.contains("runModel"))
    for (const model::ModelConfig& config : models)
      if (config.id == fixture["runModel"]) runModel = &config;
  std::int64_t clock = 1000;
  RunContext context{bridge_, agent, runModel, models, [&clock] { return clock += 5; }};
  if (agentFields.contains("templateValueLimit"))
    context.templateValueLimit = agentFields["templateValueLimit"];

  auto labelOf = [&](const std::string& id) {
    for (const WorkflowNode& node : agent.graph->nodes)
      if (node.id == id) return node.label;
    return id;
  };
  std::vector<std::string> events;
  std::map<std::string, std::string> streamed;
  std::vector<Json> traces;
  std::optional<Json> output;
  std::optional<Json> variables;
  std::optional<RunError> error;
  bool done = false;
  base::CancelSource stop;

  bool wantsEvents = fixture["expect"].contains("events");
  base::Task<void> task;
  // Named: the coroutine reads its captures through it.
  auto wholeRun = [&]() -> base::Task<void> {
    Result<WorkflowRunResult> result =
        co_await runWorkflow(context, fixture.value("input", Json("")), [&](const RunEvent& e) {
          std::string label = e.nodeId ? labelOf(*e.nodeId) : "";
          if (e.type == "node-output") {
            streamed[label] = e.value->get<std::string>();
            return;
          }
          if (!wantsEvents) return;
          std::string line = std::string(e.type) + (label.empty() ? "" : " " + label);
          if (e.value) line += " = " + base::webJsonText(*e.value);
          events.push_back(line);
        });
    if (result) {
      output = result->output;
      variables = result->variables;
    } else {
      error = result.error();
    }
  };
  auto debugRun = [&]() -> base::Task<void> {
    const Json& debug = fixture["debug"];
    NodeDebugInput input;
    for (const WorkflowNode& node : agent.graph->nodes)
      if (node.label == debug["node"]) input.nodeId = node.id;
    input.input = debug.value("input", Json::object());
    input.upstreamOutputs = debug.value("upstream", Json::object());
    input.onChunk = [&](const std::string& all) { streamed[debug["node"]] = all; };
    input.onTrace = [&](const Json& entry) { traces.push_back(entry); };
    Result<NodeDebugResult> result = co_await runSingleNode(context, std::move(input));
    if (result) {
      output = result->output;
      variables = result->variables;
    } else {
      error = result.error();
    }
  };
  task = fixture.contains("debug") ? debugRun() : wholeRun();
  task.start(stop.signal(), [&](base::TaskResult<void>) { done = true; });
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return done; })) << "the run never ended";

  const Json& expect = fixture["expect"];
  if (expect.contains("events")) {
    std::vector<std::string> wanted = expect["events"];
    ASSERT_EQ(events.size(), wanted.size()) << ::testing::PrintToString(events);
    for (std::size_t i = 0; i < wanted.size(); ++i) {
      bool withValue = wanted[i].find(" = ") != std::string::npos;
      std::string actual = withValue ? events[i] : events[i].substr(0, events[i].find(" = "));
      EXPECT_EQ(actual, wanted[i]) << "event " << i;
    }
  }
  const Json wantedStreams = expect.value("streamed", Json::object());
  for (const auto& [label, text] : wantedStreams.items())
    EXPECT_EQ(streamed[label], text.get<std::string>()) << label;
  if (expect.contains("error")) {
    ASSERT_TRUE(error) << "the run succeeded with " << (output ? output->dump() : "");
    EXPECT_EQ(error->message, expect["error"].get<std::string>());
    EXPECT_EQ(error->cancelled, expect.value("cancelled", false));
  } else {
    ASSERT_FALSE(error) << error->message;
  }
  if (expect.contains("output")) {
    ASSERT_TRUE(output);
    EXPECT_EQ(*output, expect["output"]) << output->dump();
  }
  if (expect.contains("variables")) {
    ASSERT_TRUE(variables);
    EXPECT_TRUE(holds(*variables, expect["variables"])) << variables->dump();
  }
  if (expect.contains("traces")) {
    std::vector<Json> seen = error ? error->traces : traces;
    ASSERT_EQ(seen.size(), traces.size()) << "the error must carry every trace made";
    std::vector<std::string> titles;
    for (const Json& entry : seen)
      titles.push_back(entry["type"].get<std::string>() + " " + entry["title"].get<std::string>());
    EXPECT_EQ(titles, expect["traces"].get<std::vector<std::string>>());
  }
  if (expect.contains("requests")) {
    Json recorded = server.requestsJson();
    ASSERT_EQ(recorded.size(), expect["requests"].size()) << recorded.dump(1);
    for (std::size_t i = 0; i < recorded.size(); ++i) {
      const Json& wanted = expect["requests"][i];
      const Json& actual = recorded[i];
      for (const char* member : {"path", "target", "method", "body"}) {
        if (wanted.contains(member)) {
          EXPECT_EQ(actual[member], wanted[member]) << i;
        }
      }
      if (wanted.contains("json")) {
        EXPECT_TRUE(holds(actual["json"], wanted["json"])) << actual["body"];
      }
      if (wanted.contains("headers")) {
        EXPECT_TRUE(holds(actual["headers"], wanted["headers"])) << actual["headers"];
      }
      if (wanted.contains("bodyContains")) {
        std::string body = actual["body"];
        EXPECT_NE(body.find(wanted["bodyContains"].get<std::string>()), std::string::npos) << body;
      }
    }
  }
}

std::vector<std::string> fixtureNames() {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(kFixtures))
    if (entry.path().extension() == ".json") names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

INSTANTIATE_TEST_SUITE_P(Fixtures, WorkflowFixture, ::testing::ValuesIn(fixtureNames()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           std::string name = info.param.substr(0, info.param.size() - 5);
                           for (char& c : name)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });

}  // namespace
}  // namespace kivotra::workflow
