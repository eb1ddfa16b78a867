#include "core/workflow/workflow_files.h"

#include <utility>

#include "core/base/json_util.h"
#include "core/base/web_json.h"
#include "core/workflow/sorvane_format.h"

namespace kivotra::workflow {
namespace {

constexpr const char* kMediaType = "application/json";

// The object that holds the graph in a document that is not a Sorvane one, or nullptr.
const Json* graphObject(const Json& document) {
  auto present = [&](const char* key) {
    const Json* member = base::findMember(document, key);
    return member != nullptr && !member->is_null();
  };
  if (present("nodes") && present("edges")) return &document;
  const Json* workflows = base::findMember(document, "workflows");
  if (workflows == nullptr || !workflows->is_array() || workflows->empty()) return nullptr;
  const Json& first = workflows->front();
  return first.is_object() ? &first : nullptr;
}

// The workflow's name as the start of a file name: the name is the user's free text, and a
// download must land in the chosen folder as an ordinary, visible file. Path separators,
// control characters and a leading dot become '_'; everything else, non-ASCII included, stays.
std::string fileStem(const std::string& name) {
  if (name.empty()) return "workflow";
  std::string stem = name;
  for (char& c : stem) {
    auto byte = static_cast<unsigned char>(c);
    // UTF-8 sequences use bytes from 0x80 up only, so bytes compare safely one at a time.
    if (c == '/' || c == '\\' || byte < 0x20 || byte == 0x7f) c = '_';
  }
  if (stem.front() == '.') stem.front() = '_';
  return stem;
}

ExportedWorkflow exported(const WorkflowGraph& graph, const char* extension, const Json& value) {
  return {fileStem(graph.name) + extension, base::webJsonTextIndented(value, 2), kMediaType};
}

}  // namespace

std::optional<WorkflowGraph> readWorkflowDocument(std::string_view text) {
  std::optional<Json> document = base::parseJson(text);
  if (!document) return std::nullopt;
  if (isSorvaneDocument(*document)) return importSorvane(*document);
  const Json* graph = graphObject(*document);
  if (graph == nullptr) return std::nullopt;
  // The graph reader takes a mistyped list for an empty one; a file like that is no workflow.
  for (const char* list : {"nodes", "edges"}) {
    const Json* member = base::findMember(*graph, list);
    if (member == nullptr || !member->is_array()) return std::nullopt;
  }
  return graphFromJson(*graph);
}

ExportedWorkflow exportOwnFormat(const WorkflowGraph& graph) {
  return exported(graph, ".workflow.json", graphToJson(graph));
}

ExportedWorkflow exportSorvaneFormat(const WorkflowGraph& graph) {
  // The canvas's display flags (labels, animation) and members of other versions stay home.
  WorkflowGraph reduced = graph;
  for (WorkflowEdge& edge : reduced.edges) {
    edge.label.reset();
    edge.extra = Json::object();
  }
  return exported(graph, ".sorvane.json", exportSorvane(reduced));
}

}  // namespace kivotra::workflow
