#include "bridge/agent_calls.h"

namespace kivotra::bridge {

void registerAgentCalls(CallRegistry& registry, agent::AgentStore& store) {
  auto existing = [&store](const CallArgs& args) {
    std::string id = args.text("id");
    args.require(store.findAgent(id) != nullptr, "agent", id);
    return id;
  };
  auto find = [&store](const std::string& id) { return store.findAgent(id); };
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
