#include "bridge/workflow_calls.h"

#include "core/workflow/workflow_graph.h"
#include "core/workflow/workflow_record.h"

namespace kivotra::bridge {

void registerWorkflowCalls(CallRegistry& registry, workflow::WorkflowStore& store) {
  auto existing = [&store](const CallArgs& args) {
    std::string id = args.text("id");
    args.require(store.findWorkflow(id) != nullptr, "workflow", id);
    return id;
  };
  registry.addOperation("workflows.createWorkflow", [&store](const CallArgs& args) -> Json {
    std::optional<std::string> name = args.optionalText("name");
    return store.createWorkflow(name ? *name : workflow::kNewWorkflowName);
  });
  registry.addOperation("workflows.importWorkflow", [&store](const CallArgs& args) -> Json {
    workflow::WorkflowGraph graph = workflow::graphFromJson(args.object("graph"));
    std::optional<std::string> description = args.optionalText("description");
    return store.importWorkflow(std::move(graph), description.value_or(""));
  });
  registry.addOperation(
      "workflows.updateWorkflow", [&store, existing](const CallArgs& args) -> Json {
        std::string id = existing(args);
        store.updateWorkflow(id, workflow::workflowRecordPatchFromJson(args.object("fields")));
        return nullptr;
      });
  registry.addOperation("workflows.deleteWorkflow",
                        [&store, existing](const CallArgs& args) -> Json {
                          store.deleteWorkflow(existing(args));
                          return nullptr;
                        });
  registry.addOperation("workflows.selectWorkflow", [&store](const CallArgs& args) -> Json {
    store.selectWorkflow(
        args.selection("workflow", [&](const std::string& id) { return store.findWorkflow(id); }));
    return nullptr;
  });
}

}  // namespace kivotra::bridge
