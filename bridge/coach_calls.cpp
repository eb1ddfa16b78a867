#include "bridge/coach_calls.h"

namespace kivotra::bridge {

void registerCoachCalls(CallRegistry& registry, coach::CoachStore& store) {
  auto existing = [&store](const CallArgs& args) {
    std::string id = args.text("id");
    args.require(store.findSession(id) != nullptr, "coach session", id);
    return id;
  };
  registry.addOperation("coach.createSession",
                        [&store](const CallArgs&) -> Json { return store.createSession(); });
  registry.addOperation("coach.deleteSession", [&store, existing](const CallArgs& args) -> Json {
    store.deleteSession(existing(args));
    return nullptr;
  });
  registry.addOperation("coach.setCurrentSession", [&store](const CallArgs& args) -> Json {
    store.setCurrentSession(args.selection(
        "coach session", [&](const std::string& id) { return store.findSession(id); }));
    return nullptr;
  });
  registry.addOperation("coach.updateConfig", [&store, existing](const CallArgs& args) -> Json {
    std::string id = existing(args);
    store.updateConfig(id, args.object("fields"));
    return nullptr;
  });
}

}  // namespace kivotra::bridge
