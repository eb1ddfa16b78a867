#pragma once
// The agents as view calls: "agents.createAgent", "agents.importAgent", "agents.updateAgent",
// "agents.deleteAgent", "agents.setCurrentAgent", "agents.setActiveAgent", and "agents.draft",
// which gives the agent page a complete document to edit. docs/bridge.md lists them.
#include "bridge/call_registry.h"
#include "core/agent/agent_store.h"

namespace kivotra::bridge {

// `store` must outlive the registry's use. Main thread.
void registerAgentCalls(CallRegistry& registry, agent::AgentStore& store);

}  // namespace kivotra::bridge
