#pragma once
// What the user must know about the data folder, as a view call: "storage.state" answers
// {"notices": […]}; every change comes as an engine event of the engine "storage" carrying the
// same object. docs/bridge.md lists them.
#include "bridge/call_registry.h"
#include "core/runtime/app_core.h"

namespace kivotra::bridge {

// `core` must outlive the registry's use. Main thread.
void registerStorageCalls(CallRegistry& registry, runtime::AppCore& core);

}  // namespace kivotra::bridge
