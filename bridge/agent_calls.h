#pragma once
// The agents as view calls: "agents.createAgent", "agents.updateAgent", "agents.deleteAgent",
// "agents.setCurrentAgent", "agents.setActiveAgent". docs/bridge.md lists them.
#include "bridge/call_registry.h"
#include "core/agent/agent_store.h"

namespace kivotra::bridge {

// `store` must outlive the registry's use. Main thread.
void registerAgentCalls(CallRegistry& registry, agent::AgentStore& store);

}  // namespace kivotra::bridge
