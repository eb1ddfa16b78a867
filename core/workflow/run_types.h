#pragma once
// The records of running a workflow: what a run is handed (RunAgent), how a node or a run ends
// (Result, RunError), and what it reports (RunEvent, NodeRunRecord, TraceEntry) and returns
// (WorkflowRunResult, NodeDebugResult), each with its JSON form for the views and the terminal.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/json.h"
#include "core/tool/agent_tool.h"
#include "core/workflow/workflow_graph.h"

namespace kivotra::workflow {

// The message of a run or node stopped on request.
inline constexpr const char* kRunCancelledMessage = "运行已取消";

// What a run takes from the agent it runs for: the graph (the agent's first workflow), the
// per-node execution limit, the `memory` variable, the fallback system prompt of model nodes,
// and the tools of plugin and agent nodes.
struct RunAgent {
  std::optional<WorkflowGraph> graph;  // none: the agent has no workflow
  std::int64_t maxIteration = 5;       // `constraint.max_iteration`
  Json memory = Json::array();         // `memory.variable_config`
  std::string systemPrompt;            // `configs.system_prompt`
  std::vector<tool::AgentTool> tools;
};

// Why a node or a run ended without a value: a failure with its message, or a stop on request
// ("运行已取消"), which callers show in their own words rather than as an error.
struct RunError {
  bool cancelled = false;
  std::string message;
  // The traces a failed node debug run made until it failed (empty elsewhere).
  std::vector<Json> traces;

  static RunError failure(std::string message) { return {false, std::move(message), {}}; }
  static RunError cancellation() { return {true, kRunCancelledMessage, {}}; }
  // The error's kind as traces name it: "AbortError" for a stop, "Error" otherwise.
  const char* kindName() const { return cancelled ? "AbortError" : "Error"; }
};

// A value, or the RunError that took its place.
template <typename T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit, like std::optional
  Result(RunError error) : error_(std::move(error)) {}

  explicit operator bool() const { return value_.has_value(); }
  T& operator*() { return *value_; }
  const T& operator*() const { return *value_; }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  const RunError& error() const { return *error_; }
  RunError& error() { return *error_; }

 private:
  std::optional<T> value_;
  std::optional<RunError> error_;
};

// What one node execution gives: its output, and the port a condition node chose.
struct NodeResult {
  Json output;
  std::optional<std::string> branch;  // "true" or "false", condition nodes only
};

// One execution of one node in a whole run.
struct NodeRunRecord {
  std::string nodeId;
  std::string status;  // "running", "success" or "error"
  Json input;          // the `input` variable when the node started
  std::int64_t startedAt = 0;
  std::optional<Json> output;            // on success
  std::optional<std::int64_t> duration;  // on success and on failure
  std::optional<std::string> error;      // on failure
};
Json toJson(const NodeRunRecord& record);

// What a whole run reports as it goes. It refers to the run's own records, which it does not
// copy (a node's output may be large): what an observer keeps, it copies during the call.
struct RunEvent {
  std::string_view type;  // "node-start", "node-output", "node-success", "node-error",
                          // "complete"
  const std::string* nodeId = nullptr;  // absent on "complete"
  const NodeRunRecord* run = nullptr;   // on node-start, node-success and node-error
  const Json* value = nullptr;          // streamed text so far, output, message, run output
};
Json toJson(const RunEvent& event);

struct WorkflowRunResult {
  Json output;
  Json variables;
  std::vector<NodeRunRecord> runs;
};

struct NodeDebugResult {
  std::string nodeId;
  Json input;
  Json output;
  Json variables;
  std::vector<Json> traces;  // TraceEntry objects {id, type, title, data, timestamp}
  std::int64_t duration = 0;
};
Json toJson(const NodeDebugResult& result);

}  // namespace kivotra::workflow
