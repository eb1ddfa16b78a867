/*
 * Registers the workflow engine's calls in two groups. The first works without a host: the
 * catalog, new nodes, validation, and reading and writing documents. The second starts, debugs and
 * cancels runs, and is added only when the core has a WorkflowRuns. Validation, export and runs
 * take the graph from the arguments, not from the store, so the page can use them on edits it has
 * not saved.
 */
#include "bridge/workflow_run_calls.h"

#include <stdexcept>

#include "core/base/json_util.h"
#include "core/workflow/node_catalog.h"
#include "core/workflow/node_factory.h"
#include "core/workflow/workflow_files.h"
#include "core/workflow/workflow_validation.h"

namespace kivotra::bridge {
namespace {

// Kinds and categories are sent as lists, in the order the catalog gives them.
Json catalogJson() {
  Json kinds = Json::array();
  for (const workflow::NodeCatalogEntry& entry : workflow::nodeCatalog())
    kinds.push_back({{"type", entry.type},
                     {"title", entry.title},
                     {"description", entry.description},
                     {"category", entry.category},
                     {"color", entry.color},
                     {"executable", entry.executable}});
  Json categories = Json::array();
  for (std::string_view category : workflow::nodeCategories())
    categories.push_back(category);
  return {{"categories", std::move(categories)}, {"kinds", std::move(kinds)}};
}

// A list argument of objects (nodes, edges), read as records.
template <typename Record, typename Read>
std::vector<Record> records(const CallArgs& args, const char* name, Read read) {
  const Json* list = base::findMember(args.json(), name);
  // A missing list is an error rather than an empty one, so a misspelt argument cannot pass as a
  // graph without nodes.
  if (list == nullptr || !list->is_array())
    throw std::invalid_argument(std::string(args.call()) + ": argument \"" + name +
                                "\" must be a list");
  std::vector<Record> out;
  // Elements that are no objects are skipped: [{…}, 5, {…}] gives two records.
  for (const Json& element : *list)
    if (element.is_object()) out.push_back(read(element));
  return out;
}

// Copies the configurations out of the store's shared state, as it is at the time of the call,
// into the plain list that validation takes. Empty pointers are left out.
std::vector<model::ModelConfig> storedModels(runtime::AppCore& core) {
  std::vector<model::ModelConfig> models;
  for (const auto& config : core.config().state()->configs)
    if (config) models.push_back(*config);
  return models;
}

// An optional object argument; missing or null gives {}.
Json optionalObject(const CallArgs& args, const char* name) {
  const Json* value = base::findMember(args.json(), name);
  if (value == nullptr || value->is_null()) return Json::object();
  // A value of another type goes through the same check as a required object.
  return args.object(name);
}

// The run calls are registered only when the core has runs, so this throws only if they have gone
// since.
workflow::WorkflowRuns& runsOf(runtime::AppCore& core) {
  if (!core.workflowRuns()) throw std::logic_error("workflow runs need a host");
  return *core.workflowRuns();
}

}  // namespace

void registerWorkflowRunCalls(CallRegistry& registry, runtime::AppCore& core) {
  registry.addOperation("workflows.catalog", [](const CallArgs&) -> Json { return catalogJson(); });
  registry.addOperation("workflows.newNode", [](const CallArgs& args) -> Json {
    std::string type = args.text("type");
    // A position of the wrong type is the page's mistake, not a node at 0, 0.
    double x = args.optionalNumber("x").value_or(0);
    double y = args.optionalNumber("y").value_or(0);
    return workflow::nodeToJson(workflow::createNode(type, x, y));
  });
  registry.addOperation("workflows.validate", [&core](const CallArgs& args) -> Json {
    auto nodes = records<workflow::WorkflowNode>(args, "nodes", workflow::nodeFromJson);
    auto edges = records<workflow::WorkflowEdge>(args, "edges", workflow::edgeFromJson);
    return workflow::validateWorkflow(nodes, edges, storedModels(core));
  });
  registry.addOperation("workflows.importText", [&core](const CallArgs& args) -> Json {
    std::optional<workflow::WorkflowGraph> graph =
        workflow::readWorkflowDocument(args.text("text"));
    // Thrown before the store is touched, so a text that cannot be read as a workflow adds
    // nothing.
    if (!graph) throw std::invalid_argument(workflow::kImportFailedAlert);
    return core.workflows().importWorkflow(std::move(*graph));
  });
  registry.addOperation("workflows.exportText", [](const CallArgs& args) -> Json {
    workflow::WorkflowGraph graph = workflow::graphFromJson(args.object("graph"));
    std::string format = args.optionalText("format").value_or("own");
    // Checked before the choice below, which treats everything but "own" as the second format.
    if (format != "own" && format != "sorvane")
      throw std::invalid_argument(std::string(args.call()) +
                                  ": argument \"format\" must be \"own\" or \"sorvane\"");
    workflow::ExportedWorkflow file =
        format == "own" ? workflow::exportOwnFormat(graph) : workflow::exportSorvaneFormat(graph);
    return {{"fileName", file.fileName}, {"text", file.text}, {"mediaType", file.mediaType}};
  });
  // The calls from here on do not exist in the registry without a host, rather than existing and
  // failing.
  if (!core.workflowRuns()) return;

  registry.addOperation("workflows.run", [&core](const CallArgs& args) -> Json {
    workflow::WorkflowGraph graph = workflow::graphFromJson(args.object("graph"));
    // A missing input becomes an empty text, while an input given as null is passed on as null.
    const Json* input = base::findMember(args.json(), "input");
    workflow::RunSetup setup =
        core.workflowRunSetup(std::move(graph), args.optionalText("modelId").value_or(""));
    // Answers with what startRun returns without waiting for a result; the page follows the run
    // through engine events.
    return runsOf(core).startRun(std::move(setup), input ? *input : Json(""));
  });
  registry.addOperation("workflows.debugNode", [&core](const CallArgs& args) -> Json {
    workflow::WorkflowGraph graph = workflow::graphFromJson(args.object("graph"));
    workflow::NodeDebugInput input;
    input.nodeId = args.text("nodeId");
    // Either may be left out: a node can be debugged with no input or no upstream outputs, which
    // then count as {}.
    input.input = optionalObject(args, "input");
    input.upstreamOutputs = optionalObject(args, "upstreamOutputs");
    workflow::RunSetup setup =
        core.workflowRunSetup(std::move(graph), args.optionalText("modelId").value_or(""));
    return runsOf(core).startDebug(std::move(setup), std::move(input));
  });
  registry.addOperation("workflows.cancel", [&core](const CallArgs& args) -> Json {
    return runsOf(core).cancel(args.text("runId"));
  });
}

}  // namespace kivotra::bridge
