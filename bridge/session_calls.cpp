#include "bridge/session_calls.h"

#include <stdexcept>

namespace kivotra::bridge {

void registerSessionCalls(CallRegistry& registry, chat::SessionStore& store) {
  // An id that names nothing fails the call and changes nothing. A session need not be in
  // memory whole to be named: its summary is enough.
  auto find = [&store](const std::string& id) { return store.findSummary(id); };
  auto existing = [find](const CallArgs& args) { return args.existingId("session", find); };
  registry.addOperation("sessions.createSession",
                        [&store](const CallArgs&) -> Json { return store.createSession(); });
  registry.addOperation("sessions.deleteSession", [&store, existing](const CallArgs& args) -> Json {
    store.deleteSession(existing(args));
    return nullptr;
  });
  registry.addOperation("sessions.renameSession", [&store, find](const CallArgs& args) -> Json {
    std::string id = args.text("id");
    std::string title = args.text("title");
    args.require(find(id) != nullptr, "session", id);
    if (auto error = store.loadSession(id)) throw std::runtime_error("无法读取对话：" + *error);
    store.renameSession(id, std::move(title));
    return nullptr;
  });
  registry.addOperation("sessions.setCurrentSession", [&store, find](const CallArgs& args) -> Json {
    store.setCurrentSession(args.selection("session", find));
    return nullptr;
  });
  // The page opens a chat with this: the chat is read from storage (a failure says why and
  // changes nothing), becomes current, and reaches the page whole in the store event.
  registry.addOperation("sessions.open", [&store, existing](const CallArgs& args) -> Json {
    std::string id = existing(args);
    if (auto error = store.loadSession(id)) throw std::runtime_error("无法读取对话：" + *error);
    store.setCurrentSession(id);
    return nullptr;
  });
}

}  // namespace kivotra::bridge
