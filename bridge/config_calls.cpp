/*
 * Binds the configuration calls to the config store, turning JSON arguments into the model's types
 * on the way. Calls that name one configuration pass through `existing`, which checks the id
 * against the store first. The key storage call alone answers through a callback, because its
 * answer may come after the call has returned.
 */
#include "bridge/config_calls.h"

#include "core/app/app_settings.h"
#include "core/model/model_config.h"

namespace kivotra::bridge {

void registerConfigCalls(CallRegistry& registry, app::ConfigStore& store, app::ApiKeyKeeper* keys) {
  // An id that names nothing fails the call and changes nothing.
  auto find = [&store](const std::string& id) { return store.findConfig(id); };
  auto existing = [find](const CallArgs& args) { return args.existingId("configuration", find); };
  registry.addOperation("config.addConfig", [&store](const CallArgs& args) -> Json {
    return store.addConfig(model::modelConfigFromJson(args.object("config")));
  });
  registry.addOperation("config.updateConfig", [&store, existing](const CallArgs& args) -> Json {
    // The id is checked before the fields are parsed, so an unknown id is what gets reported when
    // both are wrong.
    std::string id = existing(args);
    store.updateConfig(id, model::modelConfigPatchFromJson(args.object("fields")));
    return nullptr;
  });
  registry.addOperation("config.deleteConfig", [&store, existing](const CallArgs& args) -> Json {
    store.deleteConfig(existing(args));
    return nullptr;
  });
  registry.addOperation("config.toggleEnabled", [&store, existing](const CallArgs& args) -> Json {
    store.toggleEnabled(existing(args));
    return nullptr;
  });
  registry.addOperation("config.reorderConfigs", [&store](const CallArgs& args) -> Json {
    store.reorderConfigs(args.textList("ids"));
    return nullptr;
  });
  // Answers once the keyring was probed (a moment after start).
  registry.add("config.keyStorage", [keys](const CallArgs&, CallReply reply) {
    // Holds its own copy of `reply`, since it may run after this call's frame is gone.
    auto answer = [reply](const app::ApiKeyKeeper::Where& where) {
      Json value = Json::object();
      value["place"] = where.place == app::ApiKeyKeeper::Place::Keyring ? "keyring" : "dataFolder";
      value["detail"] = where.detail;
      reply(CallOutcome::success(std::move(value)));
    };
    // Without a keeper there is nothing to wait for, so the reply is given inside the call.
    if (!keys) return answer({app::ApiKeyKeeper::Place::DataFolder, "this run uses no keyring"});
    keys->whenKnown(std::move(answer));
  });
  registry.addOperation("config.updateSettings", [&store](const CallArgs& args) -> Json {
    store.updateSettings(app::appSettingsPatchFromJson(args.object("fields")));
    return nullptr;
  });
}

}  // namespace kivotra::bridge
