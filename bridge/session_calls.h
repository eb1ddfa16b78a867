#pragma once
// The chat sessions as view calls: "sessions.createSession", "sessions.deleteSession",
// "sessions.renameSession", "sessions.setCurrentSession". docs/bridge.md lists them.
#include "bridge/call_registry.h"
#include "core/chat/session_store.h"

namespace kivotra::bridge {

// `store` must outlive the registry's use. Main thread.
void registerSessionCalls(CallRegistry& registry, chat::SessionStore& store);

}  // namespace kivotra::bridge
