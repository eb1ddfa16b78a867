#include "bridge/agent_calls.h"

namespace kivotra::bridge {

void registerAgentCalls(CallRegistry& registry, agent::AgentStore& store) {
  // An id that names nothing fails the call and changes nothing.
  auto find = [&store](const std::string& id) { return store.findAgent(id); };
  auto existing = [find](const CallArgs& args) { return args.existingId("agent", find); };
  registry.addOperation("agents.createAgent",
                        [&store](const CallArgs&) -> Json { return store.createAgent(); });
  registry.addOperation("agents.updateAgent", [&store, existing](const CallArgs& args) -> Json {
    std::string id = existing(args);
    store.updateAgent(id, args.object("fields"));
    return nullptr;
  });
  registry.addOperation("agents.deleteAgent", [&store, existing](const CallArgs& args) -> Json {
    store.deleteAgent(existing(args));
    return nullptr;
  });
  registry.addOperation("agents.setCurrentAgent", [&store, find](const CallArgs& args) -> Json {
    store.setCurrentAgent(args.selection("agent", find));
    return nullptr;
  });
  registry.addOperation("agents.setActiveAgent", [&store, find](const CallArgs& args) -> Json {
    store.setActiveAgent(args.selection("agent", find));
    return nullptr;
  });
}

}  // namespace kivotra::bridge
