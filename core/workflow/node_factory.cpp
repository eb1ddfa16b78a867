/*
 * Builds new nodes and the default workflow from what each node kind declares. Edges refer to
 * nodes by id, so createDefaultWorkflow creates its three nodes first and then joins them.
 */
#include "core/workflow/node_factory.h"

#include <string>
#include <utility>

#include "core/base/uuid.h"
#include "core/workflow/node_catalog.h"
#include "core/workflow/node_kind.h"

namespace kivotra::workflow {
namespace {

WorkflowEdge plainEdge(const WorkflowNode& source, const WorkflowNode& target) {
  WorkflowEdge edge;
  edge.id = base::newUuid();
  edge.source = source.id;
  edge.target = target.id;
  return edge;
}

}  // namespace

Json defaultNodeConfig(std::string_view type) {
  const NodeKind* kind = findNodeKind(type);
  if (kind == nullptr || kind->defaultConfig == nullptr) return Json::object();
  return kind->defaultConfig();
}

WorkflowNode createNode(std::string_view type, double x, double y) {
  WorkflowNode node;
  node.id = base::newUuid();
  node.type = std::string(type);
  // For an unknown type this is the first kind's title, while the node keeps its own type and gets
  // an empty config.
  node.label = std::string(nodeKindInfo(type).title);
  node.x = x;
  node.y = y;
  node.config = defaultNodeConfig(type);
  return node;
}

WorkflowGraph createDefaultWorkflow() {
  WorkflowGraph graph;
  graph.id = base::newUuid();
  graph.name = kDefaultWorkflowName;
  graph.nodes.push_back(createNode("start", 80, 180));
  graph.nodes.push_back(createNode("llm", 380, 180));
  graph.nodes.push_back(createNode("end", 680, 180));
  // The nodes are reached by index because push_back can move them, which would invalidate
  // references taken earlier.
  graph.edges.push_back(plainEdge(graph.nodes[0], graph.nodes[1]));
  graph.edges.push_back(plainEdge(graph.nodes[1], graph.nodes[2]));
  return graph;
}

}  // namespace kivotra::workflow
