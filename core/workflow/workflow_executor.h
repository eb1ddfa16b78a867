#pragma once
// The workflow executor: a whole run from the start node (the trial run), one node alone (node
// debugging), and the semantics of every node kind behind both. A run is one task that awaits
// one node at a time on the main thread; its cancellation is checked before every node, ends a
// waiting model call at once, and stops an HTTP node before it sends. Nothing here reads a
// store: the caller hands in the agent, the models and the input.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/base/json.h"
#include "core/base/task.h"
#include "core/workflow/node_kind.h"
#include "core/workflow/run_types.h"
#include "core/workflow/run_values.h"
#include "core/workflow/workflow_graph.h"

namespace kivotra::workflow {

// Runs the agent's graph from its start node, breadth first along the edges, one node at a time,
// reporting each node's start, streamed text, success or failure to `onEvent`. Fails with
// "工作流必须包含且只能包含一个开始节点" before any event unless the graph holds exactly one start
// node, with "节点 {label} 超过最大迭代次数 {max}" when a node would run more often than the
// agent allows, with the first node's failure, or with the cancellation error.
base::Task<Result<WorkflowRunResult>> runWorkflow(
    const RunContext& context, Json input, std::function<void(const RunEvent&)> onEvent = {});

// What node debugging hands in besides the context.
struct NodeDebugInput {
  std::string nodeId;
  Json input = Json::object();            // the variables the user gave
  Json upstreamOutputs = Json::object();  // saved outputs of the nodes before it
  // The whole text streamed so far, after each piece.
  std::function<void(const std::string& text)> onChunk;
  // Each trace entry {id, type, title, data, timestamp} as it is made.
  std::function<void(const Json& entry)> onTrace;
};

// Runs one node of the agent's graph alone against the given variables, recording every step as
// a trace. On failure the error carries the traces made until then. Fails with "找不到节点：{id}"
// for a node the graph does not hold.
base::Task<Result<NodeDebugResult>> runSingleNode(const RunContext& context, NodeDebugInput input);

// Runs one node: its kind's execution, or "{label}（{type}）尚未接入执行器" for a kind the
// executor does not run. A fault inside a node (a template that grows too large) fails the node
// with its text instead of ending the run some other way.
base::Task<Result<NodeResult>> executeNode(NodeCall& call);

// The edges to follow from node `nodeId` of `edges`, in list order: without a branch all edges
// leaving it; with one those leaving from that port, or, when there are none, those leaving from
// the default port (no port, an empty one or "default"). Free-threaded.
std::vector<const WorkflowEdge*> nextEdges(const std::vector<WorkflowEdge>& edges,
                                           std::string_view nodeId,
                                           const std::optional<std::string>& branch);

// The condition node's test of `node` (its `expression` and `value` templates and `operator`).
// Free-threaded.
bool evaluateCondition(const WorkflowNode& node, const RunVariables& variables);

}  // namespace kivotra::workflow
