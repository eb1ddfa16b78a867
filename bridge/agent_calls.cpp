#include "bridge/agent_calls.h"

#include <optional>
#include <stdexcept>
#include <string>

namespace kivotra::bridge {
namespace {

// The document to import: any JSON value (normalisation completes whatever it is), but it must
// be given, so that a misspelt argument does not quietly add a default agent.
const Json& documentArgument(const CallArgs& args) {
  const Json& all = args.json();
  auto it = all.find("document");
  if (it == all.end())
    throw std::invalid_argument(std::string(args.call()) + ": argument \"document\" is missing");
  return *it;
}

// What the agent page edits: the complete document of the agent `id` names, or a fresh one
// when the id is null or names no agent (the page then edits a draft that belongs to none).
Json draftOf(const agent::AgentStore& store, const std::optional<std::string>& id) {
  agent::AgentEntryPtr entry = id ? store.findAgent(*id) : nullptr;
  Json stored = entry ? entry->spec.json() : agent::createAgentSpec().json();
  return agent::normalizeAgentSpec(stored).json();
}

}  // namespace

void registerAgentCalls(CallRegistry& registry, agent::AgentStore& store) {
  // An id that names nothing fails the call and changes nothing.
  auto find = [&store](const std::string& id) { return store.findAgent(id); };
  auto existing = [find](const CallArgs& args) { return args.existingId("agent", find); };
  registry.addOperation("agents.createAgent",
                        [&store](const CallArgs&) -> Json { return store.createAgent(); });
  registry.addOperation("agents.importAgent", [&store](const CallArgs& args) -> Json {
    return store.importAgent(documentArgument(args));
  });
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
  registry.addOperation("agents.draft", [&store](const CallArgs& args) -> Json {
    return draftOf(store, args.optionalText("id"));
  });
}

}  // namespace kivotra::bridge
