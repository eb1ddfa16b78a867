/*
 * Fills a run's agent through AgentSpec's accessors, so their fallbacks, such as 5 iterations,
 * apply here too.
 */
#include "core/agent/workflow_agent.h"

namespace kivotra::agent {

workflow::RunAgent workflowRunAgent(const AgentSpec& spec,
                                    std::optional<workflow::WorkflowGraph> graph) {
  workflow::RunAgent agent;
  // Without a given graph, an empty list or a non-object first element leaves `agent.graph` as
  // constructed.
  if (graph) {
    agent.graph = std::move(graph);
  } else if (const Json& workflows = spec.workflows();
             !workflows.empty() && workflows[0].is_object()) {
    agent.graph = workflow::graphFromJson(workflows[0]);
  }
  agent.maxIteration = spec.maxIteration();
  agent.memory = spec.memoryVariables();
  agent.systemPrompt = spec.configuredSystemPrompt();
  agent.tools = spec.tools();
  return agent;
}

}  // namespace kivotra::agent
