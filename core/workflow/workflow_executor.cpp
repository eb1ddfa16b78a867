/*
 * Walks a workflow graph from its one start node, or runs a single node against variables given by
 * hand. A run takes the front position of a queue, executes that node, stores its output in the
 * run's record and as the variable `result`, then queues the targets of the edges it follows. One
 * RunVariables object is handed to the nodes in turn and so carries data along the path. Both
 * entry points go through executeNode, which turns an exception into a failed result, and both end
 * at a failure.
 */
#include "core/workflow/workflow_executor.h"

#include <deque>
#include <unordered_map>

#include "core/base/json_util.h"
#include "core/base/placeholder.h"
#include "core/base/uuid.h"

namespace kivotra::workflow {
namespace {

// A missing or null handle, an empty text and kDefaultPort all count as the default port. A handle
// of another JSON type, such as 3, is neither the default nor a named port, so its edge is
// followed only when there is no branch.
bool leavesDefaultPort(const WorkflowEdge& edge) {
  if (!edge.sourceHandle || edge.sourceHandle->is_null()) return true;
  const Json& port = *edge.sourceHandle;
  return port.is_string() && (port.get_ref<const std::string&>().empty() ||
                              port.get_ref<const std::string&>() == kDefaultPort);
}

bool leavesPort(const WorkflowEdge& edge, const std::string& port) {
  return edge.sourceHandle && edge.sourceHandle->is_string() &&
         edge.sourceHandle->get_ref<const std::string&>() == port;
}

// The branch rule of nextEdges over the edges that leave one node.
std::vector<const WorkflowEdge*> follow(const std::vector<const WorkflowEdge*>& leaving,
                                        const std::optional<std::string>& branch) {
  if (!branch) return leaving;
  std::vector<const WorkflowEdge*> taken;
  for (const WorkflowEdge* edge : leaving)
    if (leavesPort(*edge, *branch)) taken.push_back(edge);
  // Default edges are a fallback, not an addition: with ports "yes" and "default", branch "yes"
  // takes the first edge alone and branch "no" the second. When neither matches, the list is empty
  // and this path ends.
  if (!taken.empty()) return taken;
  for (const WorkflowEdge* edge : leaving)
    if (leavesDefaultPort(*edge)) taken.push_back(edge);
  return taken;
}

// The graph as the run walks it: a node by id (the first of that id) and the edges leaving it.
struct GraphIndex {
  // The index keeps views of the ids and pointers to the edges, so the graph must outlive it and
  // stay unchanged. emplace keeps the first entry, so a later node with the same id is not reached
  // through an edge.
  explicit GraphIndex(const WorkflowGraph& graph) : leaving(graph.nodes.size()) {
    for (std::size_t i = 0; i < graph.nodes.size(); ++i)
      byId.emplace(graph.nodes[i].id, i);
    for (const WorkflowEdge& edge : graph.edges)
      if (auto source = byId.find(edge.source); source != byId.end())
        leaving[source->second].push_back(&edge);
  }
  std::optional<std::size_t> find(std::string_view id) const {
    auto found = byId.find(id);
    return found == byId.end() ? std::nullopt : std::optional<std::size_t>(found->second);
  }

  std::unordered_map<std::string_view, std::size_t> byId;
  std::vector<std::vector<const WorkflowEdge*>> leaving;
};

Json valueOr(const Json* value) {
  return value ? *value : Json();
}

}  // namespace

std::vector<const WorkflowEdge*> nextEdges(const std::vector<WorkflowEdge>& edges,
                                           std::string_view nodeId,
                                           const std::optional<std::string>& branch) {
  std::vector<const WorkflowEdge*> leaving;
  for (const WorkflowEdge& edge : edges)
    if (edge.source == nodeId) leaving.push_back(&edge);
  return follow(leaving, branch);
}

base::Task<Result<NodeResult>> executeNode(NodeCall& call) {
  const NodeKind* kind = findNodeKind(call.node.type);
  if (kind == nullptr || kind->execute == nullptr)
    co_return RunError::failure(call.node.label + "（" + call.node.type + "）尚未接入执行器");
  try {
    co_return co_await kind->execute(call);
  } catch (const std::exception& fault) {
    co_return RunError::failure(fault.what());
  }
}

// `context` is held by reference across suspensions, so the caller must keep it alive until the
// task ends; `input` and `onEvent` are owned by the task.
base::Task<Result<WorkflowRunResult>> runWorkflow(const RunContext& context, Json input,
                                                  std::function<void(const RunEvent&)> onEvent) {
  auto emit = [&onEvent](const RunEvent& event) {
    if (onEvent) onEvent(event);
  };
  const WorkflowGraph* graph = context.agent.graph ? &*context.agent.graph : nullptr;
  std::size_t starts = 0;
  std::size_t start = 0;
  // Without a graph `starts` stays 0, so the check below also keeps the null pointer from being
  // used. `start` holds the last match, which is the only one once the check has passed.
  if (graph)
    for (std::size_t i = 0; i < graph->nodes.size(); ++i)
      if (graph->nodes[i].type == "start") ++starts, start = i;
  if (starts != 1) co_return RunError::failure("工作流必须包含且只能包含一个开始节点");

  RunVariables variables;
  variables.setValueLimit(context.templateValueLimit);
  variables.set("input", input);
  variables.set("result", input);
  variables.set("memory", context.agent.memory);
  // Members are set last, so an input member called "memory" or "result" takes the place of the
  // value above; runSingleNode sets `memory` last instead.
  if (input.is_object())
    for (const auto& [name, value] : input.items())
      variables.set(name, value);

  GraphIndex index(*graph);
  std::deque<std::size_t> queue{start};
  std::vector<std::int64_t> executions(graph->nodes.size(), 0);
  WorkflowRunResult result;
  // The run's output is that of the last node that succeeded (its record's); before any, the
  // input. Outputs are kept once, in the records; events refer to them.
  std::optional<std::size_t> last;
  base::CancelSignal signal = co_await base::currentSignal();

  while (!queue.empty()) {
    if (signal.cancelled()) co_return RunError::cancellation();
    std::size_t at = queue.front();
    queue.pop_front();
    const WorkflowNode& node = graph->nodes[at];
    // Counted per node, as loops and joins can reach a node again: with a limit of 3 the fourth
    // visit fails, before a record or an event is made for it.
    if (++executions[at] > context.agent.maxIteration)
      co_return RunError::failure("节点 " + node.label + " 超过最大迭代次数 " +
                                  std::to_string(context.agent.maxIteration));

    // Valid while the node runs: nothing else is appended meanwhile.
    NodeRunRecord& record = result.runs.emplace_back();
    record.nodeId = node.id;
    record.status = "running";
    record.input = valueOr(variables.find("input"));
    record.startedAt = context.now();
    emit(RunEvent{"node-start", &node.id, &record, nullptr});

    // Must start as a JSON text, since the callback below appends through a string reference. It
    // is new for each node, so output events carry the current node's text only.
    Json streamed = "";
    NodeCall call{node,
                  context,
                  variables,
                  [&](const std::string& piece) {
                    streamed.get_ref<std::string&>() += piece;
                    emit(RunEvent{"node-output", &node.id, nullptr, &streamed});
                  },
                  {}};
    Result<NodeResult> outcome = co_await executeNode(call);
    record.duration = context.now() - record.startedAt;
    if (!outcome) {
      record.status = "error";
      record.error = outcome.error().message;
      Json message = *record.error;
      emit(RunEvent{"node-error", &node.id, &record, &message});
      co_return std::move(outcome.error());
    }
    record.status = "success";
    record.output = std::move(outcome->output);
    last = result.runs.size() - 1;
    variables.set("result", *record.output);
    emit(RunEvent{"node-success", &node.id, &record, &*record.output});
    // Queuing at the back gives breadth-first order, and duplicates stay: with edges from start to
    // A and B, and from both to C, the run is start, A, B, C, C. A target that names no node is
    // skipped.
    for (const WorkflowEdge* edge : follow(index.leaving[at], outcome->branch))
      if (std::optional<std::size_t> target = index.find(edge->target)) queue.push_back(*target);
  }
  const Json& output = last ? *result.runs[*last].output : input;
  emit(RunEvent{"complete", nullptr, nullptr, &output});
  result.output = output;
  result.variables = variables.json();
  co_return result;
}

base::Task<Result<NodeDebugResult>> runSingleNode(const RunContext& context, NodeDebugInput input) {
  const WorkflowNode* node = nullptr;
  if (context.agent.graph)
    for (const WorkflowNode& candidate : context.agent.graph->nodes)
      if (candidate.id == input.nodeId) {
        node = &candidate;
        break;
      }
  if (node == nullptr) co_return RunError::failure("找不到节点：" + input.nodeId);

  RunVariables variables(input.upstreamOutputs);
  variables.setValueLimit(context.templateValueLimit);
  if (input.input.is_object())
    for (const auto& [name, value] : input.input.items())
      variables.set(name, value);
  auto member = [&](const char* name) -> const Json* {
    const Json* value = input.input.is_object() ? base::findMember(input.input, name) : nullptr;
    return value != nullptr && !value->is_null() ? value : nullptr;
  };
  const Json* given = member("input");
  const Json* givenResult = member("result");
  // {"input": "hi"} gives "hi" for both names, {"city": "Oslo"} gives the whole object for both,
  // and {"result": 5} gives the whole object as `input` and 5 as `result`. A null member counts as
  // not given.
  variables.set("input", given ? *given : input.input);
  variables.set("result", givenResult ? *givenResult : given ? *given : input.input);
  variables.set("memory", context.agent.memory);

  std::vector<Json> traces;
  auto record = [&](std::string type, std::string title, Json data) {
    Json entry = {{"id", base::newUuid()},
                  {"type", std::move(type)},
                  {"title", std::move(title)},
                  {"data", std::move(data)},
                  {"timestamp", context.now()}};
    traces.push_back(entry);
    if (input.onTrace) input.onTrace(entry);
  };
  record("input", "节点输入", {{"variables", variables.json()}, {"nodeConfig", node->config}});

  std::int64_t started = context.now();
  std::string streamed;
  // `record` is handed to the node too, so traces it makes land between the input and output
  // entries. The callbacks capture locals by reference, which holds because those live in this
  // task's frame while it awaits.
  NodeCall call{*node, context, variables,
                [&](const std::string& piece) {
                  streamed += piece;
                  if (input.onChunk) input.onChunk(streamed);
                },
                record};
  Result<NodeResult> outcome = co_await executeNode(call);
  if (!outcome) {
    RunError error = std::move(outcome.error());
    // Recorded before the traces are moved, so that the error carries this entry as well.
    record("error", "执行错误", {{"name", error.kindName()}, {"message", error.message}});
    error.traces = std::move(traces);
    co_return error;
  }
  record("output", "节点输出", outcome->output);
  NodeDebugResult result;
  result.nodeId = node->id;
  result.input = input.input;
  result.output = std::move(outcome->output);
  result.variables = variables.json();
  result.traces = std::move(traces);
  result.duration = context.now() - started;
  co_return result;
}

}  // namespace kivotra::workflow
