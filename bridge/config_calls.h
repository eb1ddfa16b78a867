#pragma once
// The model configurations and settings as view calls: "config.addConfig", "config.updateConfig",
// "config.deleteConfig", "config.toggleEnabled", "config.reorderConfigs",
// "config.updateSettings". docs/bridge.md lists their arguments and answers.
#include "bridge/call_registry.h"
#include "core/app/config_store.h"

namespace kivotra::bridge {

// `store` must outlive the registry's use. Main thread.
void registerConfigCalls(CallRegistry& registry, app::ConfigStore& store);

}  // namespace kivotra::bridge
