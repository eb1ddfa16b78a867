#pragma once
// The workflow engine as view calls: the node catalog and new nodes, validation, import and
// export of documents, trial runs, node debugging and stopping them. A run's progress reaches the
// page as the engine's events (core/workflow/workflow_runs.h); docs/bridge.md lists the calls
// and the events.
#include "bridge/call_registry.h"
#include "core/runtime/app_core.h"

namespace kivotra::bridge {

// `core` must outlive the registry's use. The run calls exist when the core has a host. Main
// thread.
void registerWorkflowRunCalls(CallRegistry& registry, runtime::AppCore& core);

}  // namespace kivotra::bridge
