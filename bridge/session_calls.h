#pragma once
// The chat sessions as view calls: "sessions.createSession", "sessions.deleteSession",
// "sessions.renameSession", "sessions.setCurrentSession", "sessions.open", "sessions.export".
// docs/bridge.md lists them.
#include "bridge/call_registry.h"
#include "core/app/config_store.h"
#include "core/chat/session_store.h"

namespace kivotra::bridge {

// `store` and `configs` (which name the answering models in an export) must outlive the
// registry's use. Main thread.
void registerSessionCalls(CallRegistry& registry, chat::SessionStore& store,
                          const app::ConfigStore& configs);

}  // namespace kivotra::bridge
