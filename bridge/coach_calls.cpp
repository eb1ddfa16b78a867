#include "bridge/coach_calls.h"

namespace kivotra::bridge {

void registerCoachCalls(CallRegistry& registry, coach::CoachStore& store) {
  // An id that names nothing fails the call and changes nothing.
  auto find = [&store](const std::string& id) { return store.findSession(id); };
  auto existing = [find](const CallArgs& args) { return args.existingId("coach session", find); };
  registry.addOperation("coach.createSession",
                        [&store](const CallArgs&) -> Json { return store.createSession(); });
  registry.addOperation("coach.deleteSession", [&store, existing](const CallArgs& args) -> Json {
    store.deleteSession(existing(args));
    return nullptr;
  });
  registry.addOperation("coach.setCurrentSession", [&store, find](const CallArgs& args) -> Json {
    store.setCurrentSession(args.selection("coach session", find));
    return nullptr;
  });
  registry.addOperation("coach.updateConfig", [&store, existing](const CallArgs& args) -> Json {
    std::string id = existing(args);
    store.updateConfig(id, args.object("fields"));
    return nullptr;
  });
  // The draft becomes the given prompt (a round's candidate or the best one); rounds and best
  // stay.
  registry.addOperation("coach.adoptPrompt", [&store, existing](const CallArgs& args) -> Json {
    std::string id = existing(args);
    store.adoptPrompt(id, args.text("prompt"));
    return nullptr;
  });
}

}  // namespace kivotra::bridge
