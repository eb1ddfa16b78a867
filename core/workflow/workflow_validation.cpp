/*
 * Checks a workflow graph and collects a message for each rule it finds broken; an empty list
 * means that it found none. Rules for the whole graph come first, then the nodes are checked in
 * list order, for their edges and by the rules of their kind.
 */
#include "core/workflow/workflow_validation.h"

#include <algorithm>
#include <unordered_set>

#include "core/workflow/node_kind.h"

namespace kivotra::workflow {

std::vector<std::string> validateWorkflow(std::span<const WorkflowNode> nodes,
                                          std::span<const WorkflowEdge> edges,
                                          std::span<const model::ModelConfig> models) {
  Problems problems;
  // Both 0 and 2 start nodes break the rule, and the count goes into the message.
  auto starts = std::count_if(nodes.begin(), nodes.end(),
                              [](const WorkflowNode& node) { return node.type == "start"; });
  if (starts != 1)
    problems.push_back("必须且只能有一个开始节点，当前为 " + std::to_string(starts) + " 个。");
  bool ends = std::any_of(nodes.begin(), nodes.end(), [](const WorkflowNode& node) {
    return node.type == "end" || node.type == "output";
  });
  if (!ends) problems.push_back("至少需要一个结束或输出节点。");

  // The views point into `edges`, so its texts must not change during the call. Ports play no
  // part: one edge leaving a node by any port counts as its output.
  std::unordered_set<std::string_view> targets;
  std::unordered_set<std::string_view> sources;
  for (const WorkflowEdge& edge : edges) {
    targets.insert(edge.target);
    sources.insert(edge.source);
  }
  ValidationContext context{models};
  for (const WorkflowNode& node : nodes) {
    const NodeKind* kind = findNodeKind(node.type);
    // A type the catalog does not know is checked like any kind without rules of its own.
    bool needsInput = kind == nullptr || kind->needsInputEdge;
    bool needsOutput = kind == nullptr || kind->needsOutputEdge;
    if (needsInput && !targets.contains(node.id))
      problems.push_back(node.label + " 没有输入连线。");
    if (needsOutput && !sources.contains(node.id))
      problems.push_back(node.label + " 没有输出连线。");
    // The kind's rules append to the same list, so their messages follow those about the node's
    // edges.
    if (kind != nullptr && kind->validate != nullptr) kind->validate(node, context, problems);
  }
  return problems;
}

}  // namespace kivotra::workflow
