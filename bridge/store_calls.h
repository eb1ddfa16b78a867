#pragma once
// The store operations as view calls, named `area.operation` ("config.addConfig", …). Each
// checks its JSON arguments, changes the store in memory and answers at once: the new id when it
// creates something, else null. The change itself reaches the view as a store event.
// docs/bridge.md lists every call.
#include "bridge/call_registry.h"

namespace kivotra::bridge {

class AppCore;

// Adds the store calls of `core` to `registry`; `core` must outlive the registry's use. Main
// thread.
void registerStoreCalls(CallRegistry& registry, AppCore& core);

}  // namespace kivotra::bridge
