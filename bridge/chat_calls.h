#pragma once
// The chat engine as view calls: "chat.send", "chat.retry", "chat.stop", "chat.state". The
// answers themselves reach the page as changes of the sessions store, and which round is
// streaming as the engine's events. docs/bridge.md lists the calls and the event.
#include "bridge/call_registry.h"
#include "core/runtime/app_core.h"

namespace kivotra::bridge {

// Adds the chat calls over the chat engine of `core` (which must outlive the registry's use),
// whichever engine it has when a call comes. Main thread.
void registerChatCalls(CallRegistry& registry, runtime::AppCore& core);

}  // namespace kivotra::bridge
