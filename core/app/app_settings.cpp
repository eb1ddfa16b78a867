/*
 * Converts the application settings between their struct and JSON, and lays partial changes over
 * them. Reading and changing share one path: JSON becomes a patch whose missing or wrongly typed
 * members stay unset, and that patch is laid over the defaults for a stored object, or over the
 * current settings for a change. Members with unknown names travel beside the typed ones in
 * `extra`, and the loops over them skip the known names, so that a typed field has a single
 * source.
 */
#include "core/app/app_settings.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "core/base/json_util.h"

namespace kivotra::app {
namespace {

// Must agree with the names read and written below. Were "theme" missing here, it would be read
// into `extra` as well, and on writing, the old value there would overwrite the field's.
constexpr std::array<std::string_view, 7> kMemberNames = {
    "tokensPerDot", "dotSize", "globalSystemPrompt", "temperature",
    "maxTokens",    "theme",   "contextRounds"};

bool isKnownMember(std::string_view name) {
  return std::find(kMemberNames.begin(), kMemberNames.end(), name) != kMemberNames.end();
}

// Unset is kept apart from zero: a stored 0 gives 0, while a missing member or the string "5"
// gives nothing, so the value under the patch stays.
std::optional<std::int64_t> integerMember(const Json& object, std::string_view key) {
  const Json* member = base::findMember(object, key);
  if (member == nullptr || !member->is_number()) return std::nullopt;
  return base::integerOr(object, key, 0);
}

std::optional<double> numberMember(const Json& object, std::string_view key) {
  const Json* member = base::findMember(object, key);
  if (member == nullptr || !member->is_number()) return std::nullopt;
  return base::numberOr(object, key, 0);
}

std::optional<std::string> stringMember(const Json& object, std::string_view key) {
  const Json* member = base::findMember(object, key);
  if (member == nullptr || !member->is_string()) return std::nullopt;
  return member->get<std::string>();
}

template <typename T>
void layOver(T& field, const std::optional<T>& value) {
  if (value) field = *value;
}

}  // namespace

// From {"dotSize": 10, "theme": 3}, dotSize becomes 10 and theme stays "light", since a number is
// no string.
AppSettings appSettingsFromJson(const Json& object) {
  return applyAppSettingsPatch(AppSettings{}, appSettingsPatchFromJson(object));
}

Json appSettingsToJson(const AppSettings& settings) {
  Json object = Json::object();
  object["tokensPerDot"] = settings.tokensPerDot;
  object["dotSize"] = settings.dotSize;
  object["globalSystemPrompt"] = settings.globalSystemPrompt;
  object["temperature"] = base::jsonNumber(settings.temperature);
  object["maxTokens"] = settings.maxTokens;
  object["theme"] = settings.theme;
  object["contextRounds"] = settings.contextRounds;
  if (settings.extra.is_object()) {
    for (auto it = settings.extra.begin(); it != settings.extra.end(); ++it)
      if (!isKnownMember(it.key())) object[it.key()] = it.value();
  }
  return object;
}

AppSettingsPatch appSettingsPatchFromJson(const Json& fields) {
  AppSettingsPatch patch;
  patch.tokensPerDot = integerMember(fields, "tokensPerDot");
  patch.dotSize = integerMember(fields, "dotSize");
  patch.globalSystemPrompt = stringMember(fields, "globalSystemPrompt");
  patch.temperature = numberMember(fields, "temperature");
  patch.maxTokens = integerMember(fields, "maxTokens");
  patch.theme = stringMember(fields, "theme");
  patch.contextRounds = integerMember(fields, "contextRounds");
  // An array or a plain value has no member names to copy.
  if (fields.is_object()) {
    for (auto it = fields.begin(); it != fields.end(); ++it)
      if (!isKnownMember(it.key())) patch.extra[it.key()] = it.value();
  }
  return patch;
}

AppSettings applyAppSettingsPatch(AppSettings settings, const AppSettingsPatch& patch) {
  layOver(settings.tokensPerDot, patch.tokensPerDot);
  layOver(settings.dotSize, patch.dotSize);
  layOver(settings.globalSystemPrompt, patch.globalSystemPrompt);
  layOver(settings.temperature, patch.temperature);
  layOver(settings.maxTokens, patch.maxTokens);
  layOver(settings.theme, patch.theme);
  layOver(settings.contextRounds, patch.contextRounds);
  // Unknown members merge one level deep: one named in the patch is replaced whole, the others
  // stay.
  if (patch.extra.is_object() && !patch.extra.empty()) {
    if (!settings.extra.is_object()) settings.extra = Json::object();
    for (auto it = patch.extra.begin(); it != patch.extra.end(); ++it)
      if (!isKnownMember(it.key())) settings.extra[it.key()] = it.value();
  }
  return settings;
}

}  // namespace kivotra::app
