#pragma once
// The workflows as view calls: "workflows.createWorkflow", "workflows.importWorkflow",
// "workflows.updateWorkflow", "workflows.deleteWorkflow", "workflows.selectWorkflow".
// docs/bridge.md lists them.
#include "bridge/call_registry.h"
#include "core/workflow/workflow_store.h"

namespace kivotra::bridge {

// `store` must outlive the registry's use. Main thread.
void registerWorkflowCalls(CallRegistry& registry, workflow::WorkflowStore& store);

}  // namespace kivotra::bridge
