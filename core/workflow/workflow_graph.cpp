/*
 * Converts graphs, nodes and edges between their structs and JSON so that a graph can be read,
 * changed and written without losing members the structs do not model. Readers gather such members
 * in `extra`, and writers add them back after the modelled ones. Reading is lenient: list elements
 * that are not objects are skipped, and neither duplicate ids nor edges without a matching node
 * are checked for.
 */
#include "core/workflow/workflow_graph.h"

#include <utility>

#include "core/base/json_util.h"

namespace kivotra::workflow {
namespace {

// A key already written wins: `extra` {"id": "b"} leaves an object with id "a" unchanged. Callers
// therefore run this after writing their own members.
void writeExtra(Json& object, const Json& extra) {
  if (!extra.is_object()) return;
  for (auto it = extra.begin(); it != extra.end(); ++it)
    if (!object.contains(it.key())) object[it.key()] = it.value();
}

// A member that is present but null gives an optional holding JSON null, not nullopt, so a null
// `sourceHandle` is written back as null and an absent one stays absent.
std::optional<Json> optionalMember(const Json& object, std::string_view key) {
  const Json* member = base::findMember(object, key);
  if (member == nullptr) return std::nullopt;
  return *member;
}

}  // namespace

// Null and non-text handles read as the default port; an empty text comes back empty.
std::string sourcePort(const WorkflowEdge& edge) {
  if (edge.sourceHandle && edge.sourceHandle->is_string())
    return edge.sourceHandle->get<std::string>();
  return kDefaultPort;
}

Json nodeToJson(const WorkflowNode& node) {
  Json object = Json::object();
  object["id"] = node.id;
  object["type"] = node.type;
  object["label"] = node.label;
  object["x"] = base::jsonNumber(node.x);
  object["y"] = base::jsonNumber(node.y);
  object["config"] = node.config.is_object() ? node.config : Json::object();
  writeExtra(object, node.extra);
  return object;
}

Json edgeToJson(const WorkflowEdge& edge) {
  Json object = Json::object();
  object["id"] = edge.id;
  object["source"] = edge.source;
  object["target"] = edge.target;
  if (edge.sourceHandle) object["sourceHandle"] = *edge.sourceHandle;
  if (edge.targetHandle) object["targetHandle"] = *edge.targetHandle;
  if (edge.label) object["label"] = *edge.label;
  writeExtra(object, edge.extra);
  return object;
}

Json graphToJson(const WorkflowGraph& graph) {
  Json object = Json::object();
  object["id"] = graph.id;
  object["name"] = graph.name;
  Json nodes = Json::array();
  for (const WorkflowNode& node : graph.nodes)
    nodes.push_back(nodeToJson(node));
  object["nodes"] = std::move(nodes);
  Json edges = Json::array();
  // List order must be kept, because the executor follows edges in that order.
  for (const WorkflowEdge& edge : graph.edges)
    edges.push_back(edgeToJson(edge));
  object["edges"] = std::move(edges);
  writeExtra(object, graph.extra);
  return object;
}

Json graphsToJson(const std::vector<WorkflowGraph>& graphs) {
  Json list = Json::array();
  for (const WorkflowGraph& graph : graphs)
    list.push_back(graphToJson(graph));
  return list;
}

WorkflowNode nodeFromJson(const Json& object) {
  WorkflowNode node;
  node.id = base::stringOr(object, "id", "");
  node.type = base::stringOr(object, "type", "");
  node.label = base::stringOr(object, "label", "");
  node.x = base::numberOr(object, "x", 0);
  node.y = base::numberOr(object, "y", 0);
  // A config of another type leaves the node's initial config in place. As "config" is listed as
  // known below, the mistyped value does not reach `extra` either.
  if (const Json* config = base::findMember(object, "config"); config && config->is_object())
    node.config = *config;
  node.extra = base::unknownMembers(object, {"id", "type", "label", "x", "y", "config"});
  return node;
}

WorkflowEdge edgeFromJson(const Json& object) {
  WorkflowEdge edge;
  edge.id = base::stringOr(object, "id", "");
  edge.source = base::stringOr(object, "source", "");
  edge.target = base::stringOr(object, "target", "");
  edge.sourceHandle = optionalMember(object, "sourceHandle");
  edge.targetHandle = optionalMember(object, "targetHandle");
  edge.label = optionalMember(object, "label");
  // Keep this list equal to the members read above: one left out would also land in `extra` and
  // come back on writing after its field was reset.
  edge.extra = base::unknownMembers(
      object, {"id", "source", "target", "sourceHandle", "targetHandle", "label"});
  return edge;
}

WorkflowGraph graphFromJson(const Json& object) {
  WorkflowGraph graph;
  graph.id = base::stringOr(object, "id", "");
  graph.name = base::stringOr(object, "name", "");
  if (const Json* nodes = base::findMember(object, "nodes"); nodes && nodes->is_array()) {
    for (const Json& node : *nodes)
      if (node.is_object()) graph.nodes.push_back(nodeFromJson(node));
  }
  if (const Json* edges = base::findMember(object, "edges"); edges && edges->is_array()) {
    for (const Json& edge : *edges)
      if (edge.is_object()) graph.edges.push_back(edgeFromJson(edge));
  }
  graph.extra = base::unknownMembers(object, {"id", "name", "nodes", "edges"});
  return graph;
}

}  // namespace kivotra::workflow
