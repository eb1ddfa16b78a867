#pragma once
// ConfigStore: the model configurations and the application settings, in the record
// "kivotra-config" (version 0, saved fields `configs` and `settings`).
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/app/app_settings.h"
#include "core/app/persistent_store.h"
#include "core/base/json.h"
#include "core/model/model_config.h"

namespace kivotra::app {

// The store's state. Each configuration and the settings are immutable and shared between
// states, so a listener can tell what an operation changed by comparing pointers.
struct ConfigState {
  // In the order they were added: the order of the models in a chat round.
  std::vector<std::shared_ptr<const model::ModelConfig>> configs;
  std::shared_ptr<const AppSettings> settings = std::make_shared<const AppSettings>();
  Json extra = Json::object();  // saved fields this version does not know, written back as read
};

class ConfigStore {
 public:
  static constexpr const char* kRecordName = "kivotra-config";
  static constexpr int kVersion = 0;

  using StatePtr = std::shared_ptr<const ConfigState>;
  using Listener = PersistentStore<ConfigState>::Listener;
  using ListenerId = PersistentStore<ConfigState>::ListenerId;

  // Creates the store and loads it from its record. `writer` must outlive it. Main thread.
  explicit ConfigStore(RecordWriter& writer);

  // The current state. Main thread.
  const StatePtr& state() const { return store_.state(); }

  // The first configuration with `id`, or null. Main thread.
  std::shared_ptr<const model::ModelConfig> findConfig(std::string_view id) const;

  // Appends `config` under a new random id (any id it has is replaced) and returns that id.
  // Main thread.
  std::string addConfig(model::ModelConfig config, SaveCallback onSaved = {});

  // Lays `fields` over the configuration(s) with `id`; an unknown id, or fields equal to the
  // current ones, change nothing. Main thread.
  void updateConfig(std::string_view id, const model::ModelConfigPatch& fields,
                    SaveCallback onSaved = {});

  // Removes the configuration(s) with `id`. Main thread.
  void deleteConfig(std::string_view id, SaveCallback onSaved = {});

  // Flips `enabled` of the configuration(s) with `id`. Main thread.
  void toggleEnabled(std::string_view id, SaveCallback onSaved = {});

  // `configs` becomes the configurations named by `ids`, in that order: ids naming none are
  // skipped, a repeated id counts once, and configurations not named are dropped. Main thread.
  void reorderConfigs(const std::vector<std::string>& ids, SaveCallback onSaved = {});

  // Lays `fields` over the settings. Main thread.
  void updateSettings(const AppSettingsPatch& fields, SaveCallback onSaved = {});

  // The keyring has confirmed keeping `key` as the key of configuration `id`: when that is
  // still its key, the record is written without it, with the keyring marker. Main thread.
  void keyKeptInKeyring(std::string_view id, const std::string& key, SaveCallback onSaved = {});

  // The keyring's key of configuration `id` was read by `read`: it becomes the key in memory
  // (the record does not change), unless a key was given since. Main thread.
  void keyReadFromKeyring(std::string_view id, const std::shared_ptr<model::ApiKeyRead>& read,
                          const std::string& key);

  // Gives the configurations whose key the keyring keeps the read of it (by id), without a
  // change to tell of: nothing stored or shown changes. Main thread.
  void attachKeyReads(
      const std::map<std::string, std::shared_ptr<model::ApiKeyRead>, std::less<>>& reads);

  // Replaces the whole state (saved like any change; listeners get no patch). Main thread.
  void setState(StatePtr next, SaveCallback onSaved = {});

  // Calls `listener` with the new and the previous state and the change's patch (paths from the
  // root of the saved fields: ["configs", 2, "enabled"], ["settings", "theme"]). Main thread.
  ListenerId subscribe(Listener listener) { return store_.subscribe(std::move(listener)); }

  // Stops calling a listener. Main thread.
  void unsubscribe(ListenerId id) { store_.unsubscribe(id); }

  // How loading went, and whether changes reach the storage. Main thread.
  LoadOutcome loadOutcome() const { return store_.loadOutcome(); }
  bool persistent() const { return store_.persistent(); }

  // The saved fields of `state` as stored (API keys through writeApiKey: the page's mirror gets
  // them masked, see bridge/store_publisher). Free-threaded.
  static Json toFields(const ConfigState& state);

  // The state stored as `fields`, normalised: configurations that are not objects are dropped,
  // one without an id gets a new one, a missing or malformed `settings` reads as the defaults
  // (missing settings members too). Main thread.
  static ConfigState fromFields(const Json& fields);

 private:
  void editKey(std::string_view id, const std::function<bool(model::ModelConfig&)>& edit,
               SaveCallback onSaved = {});

  PersistentStore<ConfigState> store_;
};

}  // namespace kivotra::app
