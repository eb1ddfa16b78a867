#include "bridge/session_calls.h"

namespace kivotra::bridge {

void registerSessionCalls(CallRegistry& registry, chat::SessionStore& store) {
  auto existing = [&store](const CallArgs& args) {
    std::string id = args.text("id");
    args.require(store.findSession(id) != nullptr, "session", id);
    return id;
  };
  registry.addOperation("sessions.createSession",
                        [&store](const CallArgs&) -> Json { return store.createSession(); });
  registry.addOperation("sessions.deleteSession", [&store, existing](const CallArgs& args) -> Json {
    store.deleteSession(existing(args));
    return nullptr;
  });
  registry.addOperation("sessions.renameSession", [&store](const CallArgs& args) -> Json {
    std::string id = args.text("id");
    std::string title = args.text("title");
    args.require(store.findSession(id) != nullptr, "session", id);
    store.renameSession(id, std::move(title));
    return nullptr;
  });
  registry.addOperation("sessions.setCurrentSession", [&store](const CallArgs& args) -> Json {
    store.setCurrentSession(
        args.selection("session", [&](const std::string& id) { return store.findSession(id); }));
    return nullptr;
  });
}

}  // namespace kivotra::bridge
