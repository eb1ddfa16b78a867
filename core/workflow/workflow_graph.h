#pragma once
// The workflow graph records: WorkflowGraph, WorkflowNode and WorkflowEdge, with their JSON form.
//
// The shape of graphs, nodes and edges is fixed, so they are typed; a node's `config` is
// kind-specific and open-ended and stays JSON. Members a record was read with but this version
// does not know are kept and written back after the known ones, so graphs made by other versions
// or imported from elsewhere survive every read and write.
//
// The functions below are pure and free-threaded.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.h"

namespace kivotra::workflow {

// The port an edge leaves or enters when it names none.
inline constexpr const char* kDefaultPort = "default";

struct WorkflowNode {
  std::string id;     // a UUID; imported nodes keep their foreign id
  std::string type;   // a catalog type; unknown types are kept as they are
  std::string label;  // the user-visible name
  double x = 0;       // canvas position of the top-left corner
  double y = 0;
  Json config = Json::object();  // kind-specific settings; keys nobody reads are carried along
  Json extra = Json::object();   // members this version does not know

  bool operator==(const WorkflowNode&) const = default;
};

struct WorkflowEdge {
  std::string id;
  std::string source;  // id of the node the edge leaves
  std::string target;  // id of the node the edge enters
  // The optional members are kept exactly as stored: absent (nullopt), null or a value.
  std::optional<Json> sourceHandle;  // "default", "true" or "false"; absent and null: "default"
  std::optional<Json> targetHandle;  // absent or null except in imported graphs
  std::optional<Json> label;         // "是", "否" or empty when drawn on the canvas
  Json extra = Json::object();

  bool operator==(const WorkflowEdge&) const = default;
};

struct WorkflowGraph {
  std::string id;
  std::string name;
  std::vector<WorkflowNode> nodes;  // in creation order
  std::vector<WorkflowEdge> edges;  // in creation order
  Json extra = Json::object();

  bool operator==(const WorkflowGraph&) const = default;
};

// The output port of an edge: its `sourceHandle` when that is a text, else "default".
std::string sourcePort(const WorkflowEdge& edge);

// The JSON form: known members in their fixed order, then the unknown ones in their own order.
Json nodeToJson(const WorkflowNode& node);
Json edgeToJson(const WorkflowEdge& edge);
Json graphToJson(const WorkflowGraph& graph);
Json graphsToJson(const std::vector<WorkflowGraph>& graphs);

// Records read from storage or files: a member that is missing or of the wrong type reads as
// empty (texts), 0 (positions) or an empty object (`config`); unknown members are kept. Lists
// drop elements that are not objects.
WorkflowNode nodeFromJson(const Json& object);
WorkflowEdge edgeFromJson(const Json& object);
WorkflowGraph graphFromJson(const Json& object);

}  // namespace kivotra::workflow
