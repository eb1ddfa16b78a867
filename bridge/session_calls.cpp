#include "bridge/session_calls.h"

namespace kivotra::bridge {

void registerSessionCalls(CallRegistry& registry, chat::SessionStore& store) {
  // An id that names nothing fails the call and changes nothing.
  auto find = [&store](const std::string& id) { return store.findSession(id); };
  auto existing = [find](const CallArgs& args) { return args.existingId("session", find); };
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
  registry.addOperation("sessions.setCurrentSession", [&store, find](const CallArgs& args) -> Json {
    store.setCurrentSession(args.selection("session", find));
    return nullptr;
  });
}

}  // namespace kivotra::bridge
