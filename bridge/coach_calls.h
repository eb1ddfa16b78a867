#pragma once
// The coach's tasks as view calls: "coach.createSession", "coach.deleteSession",
// "coach.setCurrentSession", "coach.updateConfig", "coach.adoptPrompt". The runs' calls are in
// coach_run_calls.h. docs/bridge.md lists them.
#include "bridge/call_registry.h"
#include "core/coach/coach_store.h"

namespace kivotra::bridge {

// `store` must outlive the registry's use. Main thread.
void registerCoachCalls(CallRegistry& registry, coach::CoachStore& store);

}  // namespace kivotra::bridge
