/*
 * Reads model configurations and partial edits of them from JSON, and writes configurations back.
 * A full read goes through the same path as an edit: the JSON becomes a patch whose fields are
 * unset where a member is missing or has the wrong type, and the patch is laid over a default
 * configuration. Members outside the name table travel in `extra` and are written back beside the
 * known ones. A new field therefore needs its name in the table as well as a line in the patch
 * reader, the patch application and the writer.
 */
#include "core/model/model_config.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "core/base/json_util.h"
#include "core/base/text.h"

namespace kivotra::model {
namespace {

// The stored member names, in the order records are written.
// "apiKeyInKeyring" is the storage's (secret_store.h): known, so never kept as an unknown member,
// and never read from a file or the interface.
constexpr std::array<std::string_view, 17> kMemberNames = {"id",
                                                           "name",
                                                           "icon",
                                                           "provider",
                                                           "baseUrl",
                                                           "apiKey",
                                                           "apiKeyInKeyring",
                                                           "model",
                                                           "color",
                                                           "enabled",
                                                           "temperature",
                                                           "maxTokens",
                                                           "systemPrompt",
                                                           "extraBody",
                                                           "useProxy",
                                                           "streamUsage",
                                                           "extra"};

// The match is exact: "baseurl" is unknown although "baseUrl" is known. A field whose name were
// missing from the table would also land in `extra`, and its old copy there would replace the
// current value on writing.
bool isKnownMember(std::string_view name) {
  // "extra" is a C++ member only; a stored member of that name is an unknown one.
  return name != "extra" &&
         std::find(kMemberNames.begin(), kMemberNames.end(), name) != kMemberNames.end();
}

// Known names without a patch field are dropped here: {"id": "x", "apiKeyInKeyring": true, "note":
// 1} leaves {"note": 1}.
Json unknownOf(const Json& object) {
  Json rest = Json::object();
  if (!object.is_object()) return rest;
  for (auto it = object.begin(); it != object.end(); ++it)
    if (!isKnownMember(it.key())) rest[it.key()] = it.value();
  return rest;
}

// Declared without a general body, so a field type that has no specialization below breaks the
// build. The specializations leave `out` untouched when the member is missing or of another type.
template <typename T>
void readInto(std::optional<T>& out, const Json& object, std::string_view key);

template <>
void readInto(std::optional<std::string>& out, const Json& object, std::string_view key) {
  const Json* member = base::findMember(object, key);
  if (member != nullptr && member->is_string()) out = member->get<std::string>();
}

template <>
void readInto(std::optional<bool>& out, const Json& object, std::string_view key) {
  const Json* member = base::findMember(object, key);
  if (member != nullptr && member->is_boolean()) out = member->get<bool>();
}

template <>
void readInto(std::optional<double>& out, const Json& object, std::string_view key) {
  const Json* member = base::findMember(object, key);
  // The check before this keeps "not given" apart from 0; with the fallback alone, a missing
  // member would overwrite the field with 0.
  if (member != nullptr && member->is_number()) out = base::numberOr(object, key, 0);
}

template <>
void readInto(std::optional<std::int64_t>& out, const Json& object, std::string_view key) {
  const Json* member = base::findMember(object, key);
  // Fractional numbers pass the check too; turning them into an integer is left to `integerOr`.
  if (member != nullptr && member->is_number()) out = base::integerOr(object, key, 0);
}

// Only an unset value is skipped. An empty text, false or 0 is a set value and replaces the field,
// which is how an edit clears one.
template <typename T>
void layOver(T& field, const std::optional<T>& value) {
  if (value) field = *value;
}

}  // namespace

bool usesAnthropicFormat(const ModelConfig& config) {
  return config.provider == kProviderAnthropic;
}

// Text made only of spaces counts as missing. The id and the API key are not required.
bool isCompleteForSaving(const ModelConfig& config) {
  return base::hasNonSpace(config.name) && base::hasNonSpace(config.baseUrl) &&
         base::hasNonSpace(config.model);
}

ModelConfig modelConfigFromJson(const Json& object) {
  ModelConfig config;
  // Read apart from the other fields because a patch carries no id.
  config.id = base::stringOr(object, "id", "");
  // Must come before the patch is applied: a record without "streamUsage" then reads as off, while
  // a stored true still wins.
  config.streamUsage = false;
  ModelConfigPatch fields = modelConfigPatchFromJson(object);
  config = applyModelConfigPatch(std::move(config), fields);
  return config;
}

Json modelConfigToJson(const ModelConfig& config) {
  Json object = Json::object();
  object["id"] = config.id;
  object["name"] = config.name;
  object["icon"] = config.icon;
  object["provider"] = config.provider;
  object["baseUrl"] = config.baseUrl;
  object["apiKey"] = config.apiKey;
  object["model"] = config.model;
  object["color"] = config.color;
  object["enabled"] = config.enabled;
  object["temperature"] = base::jsonNumber(config.temperature);
  object["maxTokens"] = config.maxTokens;
  object["systemPrompt"] = config.systemPrompt;
  object["extraBody"] = config.extraBody;
  object["useProxy"] = config.useProxy;
  object["streamUsage"] = config.streamUsage;
  // Names are filtered again because `extra` is a plain field that can be filled without the
  // reader; a known name in it would otherwise replace a value written above.
  if (config.extra.is_object()) {
    for (auto it = config.extra.begin(); it != config.extra.end(); ++it)
      if (!isKnownMember(it.key())) object[it.key()] = it.value();
  }
  return object;
}

// An "id" in `fields` has no effect: it is neither read into the patch nor kept as unknown.
ModelConfigPatch modelConfigPatchFromJson(const Json& fields) {
  ModelConfigPatch patch;
  readInto(patch.name, fields, "name");
  readInto(patch.icon, fields, "icon");
  readInto(patch.provider, fields, "provider");
  readInto(patch.baseUrl, fields, "baseUrl");
  readInto(patch.apiKey, fields, "apiKey");
  readInto(patch.model, fields, "model");
  readInto(patch.color, fields, "color");
  readInto(patch.enabled, fields, "enabled");
  readInto(patch.temperature, fields, "temperature");
  readInto(patch.maxTokens, fields, "maxTokens");
  readInto(patch.systemPrompt, fields, "systemPrompt");
  readInto(patch.extraBody, fields, "extraBody");
  readInto(patch.useProxy, fields, "useProxy");
  readInto(patch.streamUsage, fields, "streamUsage");
  patch.extra = unknownOf(fields);
  return patch;
}

// Works on its own copy and returns it, so the caller's configuration changes only if the result
// is assigned back. The id and `keyRead` pass through unchanged.
ModelConfig applyModelConfigPatch(ModelConfig config, const ModelConfigPatch& patch) {
  layOver(config.name, patch.name);
  layOver(config.icon, patch.icon);
  layOver(config.provider, patch.provider);
  layOver(config.baseUrl, patch.baseUrl);
  layOver(config.apiKey, patch.apiKey);
  layOver(config.model, patch.model);
  layOver(config.color, patch.color);
  layOver(config.enabled, patch.enabled);
  layOver(config.temperature, patch.temperature);
  layOver(config.maxTokens, patch.maxTokens);
  layOver(config.systemPrompt, patch.systemPrompt);
  layOver(config.extraBody, patch.extraBody);
  layOver(config.useProxy, patch.useProxy);
  layOver(config.streamUsage, patch.streamUsage);
  // Unknown members merge by name: {"a": 1, "b": 2} patched with {"b": 3} gives {"a": 1, "b": 3}.
  // A patch cannot remove one; a null is stored as null.
  if (patch.extra.is_object() && !patch.extra.empty()) {
    // Anything other than an object is replaced here, since members can only be added by name to
    // an object.
    if (!config.extra.is_object()) config.extra = Json::object();
    for (auto it = patch.extra.begin(); it != patch.extra.end(); ++it)
      if (!isKnownMember(it.key())) config.extra[it.key()] = it.value();
  }
  return config;
}

}  // namespace kivotra::model
