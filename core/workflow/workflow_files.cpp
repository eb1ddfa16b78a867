#include "core/workflow/workflow_files.h"

#include <utility>

#include "core/base/json_util.h"
#include "core/base/text.h"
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

ExportedWorkflow exported(const WorkflowGraph& graph, const char* extension, const Json& value) {
  return {base::safeFileName(graph.name, "workflow") + extension,
          base::webJsonTextIndented(value, 2), kMediaType};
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
