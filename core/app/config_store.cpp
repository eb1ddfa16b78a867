/*
 * Keeps the model configurations and settings as immutable states, and turns a change into a new
 * state plus a patch that describes it in stored form, both handed to the persistent store. An
 * edit copies the list of pointers and replaces only the configurations it touches; one that
 * changes nothing hands over the current state with an empty patch, so its save callback still
 * gets there. A new key starts in the record and is marked as the keyring's once that confirms it.
 * Keyring answers can come late, so the key methods first check that the configuration still
 * matches the answer.
 */
#include "core/app/config_store.h"

#include <algorithm>
#include <set>

#include "core/app/item_list.h"
#include "core/app/secret_store.h"
#include "core/base/json_util.h"
#include "core/base/uuid.h"

namespace kivotra::app {
namespace {

using model::ModelConfig;
using ConfigPtr = std::shared_ptr<const ModelConfig>;

StoreSpec<ConfigState> configSpec() {
  StoreSpec<ConfigState> spec;
  spec.recordName = ConfigStore::kRecordName;
  spec.version = ConfigStore::kVersion;
  spec.toFields = &ConfigStore::toFields;
  spec.fromFields = &ConfigStore::fromFields;
  return spec;
}

// A configuration's object as the record stores it (and as the patches describe it).
Json storedConfigJson(const ModelConfig& config) {
  // writeApiKey works on the finished object, so it has the last word on how the key is stored.
  Json stored = model::modelConfigToJson(config);
  writeApiKey(config, stored);
  return stored;
}

// A new state sharing everything with `current` but its configurations.
std::shared_ptr<const ConfigState> withConfigs(const ConfigState& current,
                                               std::vector<ConfigPtr> configs) {
  // Copies the pointers, not the configurations: the previous state stays intact for listeners
  // that compare the two.
  auto next = std::make_shared<ConfigState>(current);
  next->configs = std::move(configs);
  return next;
}

}  // namespace

ConfigStore::ConfigStore(RecordWriter& writer) : store_(configSpec(), writer, ConfigState{}) {}

Json ConfigStore::toFields(const ConfigState& state) {
  Json fields = Json::object();
  Json configs = Json::array();
  for (const ConfigPtr& config : state.configs) {
    configs.push_back(storedConfigJson(*config));
  }
  fields["configs"] = std::move(configs);
  // A state without settings is stored with the defaults.
  fields["settings"] = appSettingsToJson(state.settings ? *state.settings : AppSettings{});
  // The two names are skipped so that an unknown field can't overwrite what was just written.
  for (auto it = state.extra.begin(); it != state.extra.end(); ++it)
    if (it.key() != "configs" && it.key() != "settings") fields[it.key()] = it.value();
  return fields;
}

ConfigState ConfigStore::fromFields(const Json& fields) {
  ConfigState state;
  std::set<std::string> ids;
  if (const Json* configs = base::findMember(fields, "configs"); configs && configs->is_array()) {
    for (const Json& stored : *configs) {
      if (!stored.is_object()) continue;
      ModelConfig config = model::modelConfigFromJson(stored);
      // The key is looked up under the id the record has, before a new id may replace it below.
      StoredApiKey key = readApiKey(config.id, stored);
      config.apiKey = std::move(key.apiKey);
      config.apiKeyInKeyring = key.inKeyring;
      // Every reader finds configurations by id: one without an id could never be changed, and
      // a repeated one would answer for both (one answer shown under two names).
      if (config.id.empty() || !ids.insert(config.id).second) {
        config.id = base::newUuid();
        ids.insert(config.id);
      }
      state.configs.push_back(std::make_shared<const ModelConfig>(std::move(config)));
    }
  }
  // When the field is missing, the default settings the state was made with stay in place.
  if (const Json* settings = base::findMember(fields, "settings"))
    state.settings = std::make_shared<const AppSettings>(appSettingsFromJson(*settings));
  state.extra = base::unknownMembers(fields, {"configs", "settings"});
  return state;
}

std::shared_ptr<const ModelConfig> ConfigStore::findConfig(std::string_view id) const {
  return findById(state()->configs, id);
}

std::string ConfigStore::addConfig(ModelConfig config, SaveCallback onSaved) {
  config.id = base::newUuid();
  // A key given with a new configuration is in no keyring yet.
  config.apiKeyInKeyring = false;
  config.keyRead = nullptr;
  // Copied now, because `config` is moved into the list before the id is returned.
  std::string id = config.id;
  std::vector<ConfigPtr> configs = state()->configs;
  configs.push_back(std::make_shared<const ModelConfig>(std::move(config)));
  // Built while `configs` still holds the new entry; the call below moves the list away.
  StorePatch patch{{PatchOp::Kind::Push, Json::array({"configs"}),
                    Json::array({storedConfigJson(*configs.back())})}};
  store_.setState(withConfigs(*state(), std::move(configs)), std::move(patch), std::move(onSaved));
  return id;
}

void ConfigStore::updateConfig(std::string_view id, const model::ModelConfigPatch& fields,
                               SaveCallback onSaved) {
  std::vector<ConfigPtr> configs;
  StorePatch patch;
  bool changed =
      editById(state()->configs, configs, Json::array({"configs"}), id, patch,
               [&](const ConfigPtr& config, const Json& path, StorePatch& ops) {
                 ModelConfig patched = model::applyModelConfigPatch(*config, fields);
                 // A key given anew (also one given while the keyring's could not be read)
                 // replaces the keyring's: it is kept in the record until the keyring has it.
                 if (fields.apiKey && (patched.apiKey != config->apiKey || config->keyRead)) {
                   patched.apiKeyInKeyring = false;
                   patched.keyRead = nullptr;
                 }
                 // Equal fields keep the old pointer and add no operation.
                 if (patched == *config) return config;
                 auto next = std::make_shared<const ModelConfig>(std::move(patched));
                 // The whole object is set, not single members, so the key and its marker change
                 // together in the record.
                 ops.push_back({PatchOp::Kind::Set, path, storedConfigJson(*next)});
                 return ConfigPtr(std::move(next));
               });
  StatePtr next = changed ? withConfigs(*state(), std::move(configs)) : state();
  store_.setState(std::move(next), std::move(patch), std::move(onSaved));
}

void ConfigStore::deleteConfig(std::string_view id, SaveCallback onSaved) {
  // A copy, since the published state must not change; eraseById takes the entry out of it and
  // returns an empty patch when the id is unknown.
  std::vector<ConfigPtr> configs = state()->configs;
  StorePatch patch = eraseById(configs, Json::array({"configs"}), id);
  // Decided before the call: the patch argument is moved from in an unspecified order.
  StatePtr next = patch.empty() ? state() : withConfigs(*state(), std::move(configs));
  store_.setState(std::move(next), std::move(patch), std::move(onSaved));
}

void ConfigStore::toggleEnabled(std::string_view id, SaveCallback onSaved) {
  std::vector<ConfigPtr> configs;
  StorePatch patch;
  bool changed =
      editById(state()->configs, configs, Json::array({"configs"}), id, patch,
               [](const ConfigPtr& config, Json path, StorePatch& ops) {
                 ModelConfig flipped = *config;
                 flipped.enabled = !flipped.enabled;
                 // The path is taken by value so that it can be extended, for example from
                 // ["configs", 2] to ["configs", 2, "enabled"]. Only this member is written; the
                 // key is left alone.
                 path.push_back("enabled");
                 ops.push_back({PatchOp::Kind::Set, std::move(path), flipped.enabled});
                 return ConfigPtr(std::make_shared<const ModelConfig>(std::move(flipped)));
               });
  StatePtr next = changed ? withConfigs(*state(), std::move(configs)) : state();
  store_.setState(std::move(next), std::move(patch), std::move(onSaved));
}

// The new list is built from `ids` alone. With a, b, c stored, the ids b, x, a, b give b, a: x
// names nothing, the second b is skipped and c is dropped.
void ConfigStore::reorderConfigs(const std::vector<std::string>& ids, SaveCallback onSaved) {
  const std::vector<ConfigPtr>& current = state()->configs;
  std::vector<ConfigPtr> configs;
  // Views into `ids`, which outlives this set.
  std::set<std::string_view> taken;
  for (const std::string& id : ids) {
    // A repeated id would put the same configuration (and the same id) in the list twice.
    if (!taken.insert(id).second) continue;
    auto found = std::find_if(current.begin(), current.end(),
                              [&](const ConfigPtr& c) { return c->id == id; });
    if (found != current.end()) configs.push_back(*found);
  }
  // Compares pointers, which is enough because a configuration is never changed in place: equal
  // lists mean the same entries in the same order.
  if (configs == current) {
    store_.setState(state(), {}, std::move(onSaved));
    return;
  }
  Json list = Json::array();
  for (const ConfigPtr& config : configs)
    list.push_back(storedConfigJson(*config));
  // One operation replaces the list, as order and membership may both have changed.
  StorePatch patch{{PatchOp::Kind::Set, Json::array({"configs"}), std::move(list)}};
  store_.setState(withConfigs(*state(), std::move(configs)), std::move(patch), std::move(onSaved));
}

void ConfigStore::updateSettings(const AppSettingsPatch& fields, SaveCallback onSaved) {
  // A reference into the current state, so it is used only before setState replaces that state.
  const AppSettings& current = *state()->settings;
  AppSettings patched = applyAppSettingsPatch(current, fields);
  if (patched == current) {
    store_.setState(state(), {}, std::move(onSaved));
    return;
  }
  StorePatch patch;
  Json before = appSettingsToJson(current);
  Json after = appSettingsToJson(patched);
  // One operation for each member that differs: changing only the theme gives a single Set at
  // ["settings", "theme"]. No removals are needed, because laying a patch over settings drops no
  // member.
  for (auto it = after.begin(); it != after.end(); ++it) {
    auto old = before.find(it.key());
    if (old == before.end() || *old != it.value())
      patch.push_back({PatchOp::Kind::Set, Json::array({"settings", it.key()}), it.value()});
  }
  auto next = std::make_shared<ConfigState>(*state());
  // `patched` may be moved from here, since its JSON was taken above.
  next->settings = std::make_shared<const AppSettings>(std::move(patched));
  store_.setState(std::move(next), std::move(patch), std::move(onSaved));
}

// Shared by the two methods that act on keyring answers. `edit` works on a copy and returns false
// to refuse; the copy is then discarded and the configuration stays as it was, so a refused answer
// leaves no trace in state or patch.
void ConfigStore::editKey(std::string_view id, const std::function<bool(model::ModelConfig&)>& edit,
                          SaveCallback onSaved) {
  std::vector<ConfigPtr> configs;
  StorePatch patch;
  bool changed = editById(state()->configs, configs, Json::array({"configs"}), id, patch,
                          [&](const ConfigPtr& config, const Json& path, StorePatch& ops) {
                            ModelConfig edited = *config;
                            if (!edit(edited)) return config;
                            auto next = std::make_shared<const ModelConfig>(std::move(edited));
                            ops.push_back({PatchOp::Kind::Set, path, storedConfigJson(*next)});
                            return ConfigPtr(std::move(next));
                          });
  StatePtr next = changed ? withConfigs(*state(), std::move(configs)) : state();
  store_.setState(std::move(next), std::move(patch), std::move(onSaved));
}

void ConfigStore::keyKeptInKeyring(std::string_view id, const std::string& key,
                                   SaveCallback onSaved) {
  editKey(
      id,
      [&key](ModelConfig& config) {
        // A key typed again meanwhile is not the one the keyring confirmed.
        if (config.apiKeyInKeyring || config.apiKey != key || key.empty()) return false;
        // The key itself stays in memory, so it can still be used in this run. Had "k2" been typed
        // while "k1" was being stored, the check above would have kept "k2" in the record,
        // unmarked.
        config.apiKeyInKeyring = true;
        config.keyRead = nullptr;
        return true;
      },
      std::move(onSaved));
}

void ConfigStore::keyReadFromKeyring(std::string_view id,
                                     const std::shared_ptr<model::ApiKeyRead>& read,
                                     const std::string& key) {
  editKey(id, [&](ModelConfig& config) {
    // A key typed since the read began has replaced the keyring's.
    if (!config.apiKeyInKeyring || config.keyRead != read) return false;
    config.apiKey = key;
    config.keyRead = nullptr;
    return true;
  });
}

void ConfigStore::attachKeyReads(
    const std::map<std::string, std::shared_ptr<model::ApiKeyRead>, std::less<>>& reads) {
  // A copy of the state whose list can be changed freely; the entries are still shared, so each
  // one that gets a read is copied first.
  auto next = std::make_shared<ConfigState>(*state());
  bool changed = false;
  for (ConfigPtr& config : next->configs) {
    auto found = reads.find(config->id);
    // A configuration whose key is not marked as the keyring's gets no read, even when one exists
    // under its id.
    if (found == reads.end() || !config->apiKeyInKeyring) continue;
    auto copy = std::make_shared<ModelConfig>(*config);
    copy->keyRead = found->second;
    config = std::move(copy);
    changed = true;
  }
  // Bypasses setState on purpose: the read is only in memory, so there is nothing to save or
  // announce.
  if (changed) store_.replaceQuietly(std::move(next));
}

void ConfigStore::setState(StatePtr next, SaveCallback onSaved) {
  // The empty patch means the change is not described; a listener has to compare the two states.
  store_.setState(std::move(next), {}, std::move(onSaved));
}

}  // namespace kivotra::app
