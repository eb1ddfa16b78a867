#pragma once
// The model configurations and settings as view calls: "config.addConfig", "config.updateConfig",
// "config.deleteConfig", "config.toggleEnabled", "config.reorderConfigs",
// "config.updateSettings", and where the keys are kept: "config.keyStorage". docs/bridge.md
// lists their arguments and answers.
#include "bridge/call_registry.h"
#include "core/app/api_key_keeper.h"
#include "core/app/config_store.h"

namespace kivotra::bridge {

// `store` and `keys` (null: keys stay in the record) must outlive the registry's use. Main
// thread.
void registerConfigCalls(CallRegistry& registry, app::ConfigStore& store,
                         app::ApiKeyKeeper* keys = nullptr);

}  // namespace kivotra::bridge
