#pragma once
// The agent a workflow run works for, taken from an agent document: its first workflow (or the
// canvas graph put in that place), its execution limit, memory variables, fallback system prompt
// and tools.
#include <optional>

#include "core/agent/agent_spec.h"
#include "core/workflow/run_types.h"
#include "core/workflow/workflow_graph.h"

namespace kivotra::agent {

// `spec` as a run needs it; `graph`, when given, stands in the first place of its workflows (the
// graph on the editor's canvas). Free-threaded.
workflow::RunAgent workflowRunAgent(const AgentSpec& spec,
                                    std::optional<workflow::WorkflowGraph> graph = std::nullopt);

}  // namespace kivotra::agent
