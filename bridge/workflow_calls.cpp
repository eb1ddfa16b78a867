/*
 * Maps each workflow call onto one store method: the arguments are read and checked through
 * CallArgs first, and only then is the store changed. Creating and importing answer with the
 * store's result, the others with null.
 */
#include "bridge/workflow_calls.h"

#include "core/workflow/workflow_graph.h"
#include "core/workflow/workflow_record.h"

namespace kivotra::bridge {

void registerWorkflowCalls(CallRegistry& registry, workflow::WorkflowStore& store) {
  // An id that names nothing fails the call and changes nothing.
  auto find = [&store](const std::string& id) { return store.findWorkflow(id); };
  // Shared by updating and deleting. `find` is copied into it and refers to the store, which
  // therefore has to outlive the registered calls.
  auto existing = [find](const CallArgs& args) { return args.existingId("workflow", find); };
  registry.addOperation("workflows.createWorkflow", [&store](const CallArgs& args) -> Json {
    std::optional<std::string> name = args.optionalText("name");
    return store.createWorkflow(name ? *name : workflow::kNewWorkflowName);
  });
  registry.addOperation("workflows.importWorkflow", [&store](const CallArgs& args) -> Json {
    // The graph and description are read before the store is touched, so an argument that throws
    // leaves nothing half imported.
    workflow::WorkflowGraph graph = workflow::graphFromJson(args.object("graph"));
    std::optional<std::string> description = args.optionalText("description");
    return store.importWorkflow(std::move(graph), description.value_or(""));
  });
  registry.addOperation(
      "workflows.updateWorkflow", [&store, existing](const CallArgs& args) -> Json {
        // The id is checked before the fields are read, so an unknown workflow is reported ahead
        // of bad fields.
        std::string id = existing(args);
        store.updateWorkflow(id, workflow::workflowRecordPatchFromJson(args.object("fields")));
        return nullptr;
      });
  registry.addOperation("workflows.deleteWorkflow",
                        [&store, existing](const CallArgs& args) -> Json {
                          store.deleteWorkflow(existing(args));
                          return nullptr;
                        });
  registry.addOperation("workflows.selectWorkflow", [&store, find](const CallArgs& args) -> Json {
    store.selectWorkflow(args.selection("workflow", find));
    return nullptr;
  });
}

}  // namespace kivotra::bridge
