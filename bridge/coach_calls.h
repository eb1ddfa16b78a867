#pragma once
// The coach's tasks as view calls: "coach.createSession", "coach.deleteSession",
// "coach.setCurrentSession", "coach.updateConfig". docs/bridge.md lists them.
#include "bridge/call_registry.h"
#include "core/coach/coach_store.h"

namespace kivotra::bridge {

// `store` must outlive the registry's use. Main thread.
void registerCoachCalls(CallRegistry& registry, coach::CoachStore& store);

}  // namespace kivotra::bridge
