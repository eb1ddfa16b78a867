#pragma once
// AppSettings: the application settings shared by every mode, held in the ConfigStore.
#include <cstdint>
#include <optional>
#include <string>

#include "core/base/json.h"

namespace kivotra::app {

// The seven settings, always written together. The ranges in the comments are those of the
// controls that edit them; nothing here clamps.
struct AppSettings {
  std::int64_t tokensPerDot = 3;   // 1..10: estimated tokens per speed-grid dot
  std::int64_t dotSize = 8;        // 6..14: pixel edge of a speed-grid dot
  std::string globalSystemPrompt;  // first piece of every chat request's system prompt
  double temperature = 0.7;        // 0..2: stored and edited; requests use their model's own
  std::int64_t maxTokens = 2048;   // 256..32768: stored and edited; requests use their model's own
  std::string theme = "light";     // "light" or "dark"
  std::int64_t contextRounds = 0;  // 0..10: earlier rounds sent as history; 0: none
  Json extra = Json::object();     // members this version does not know, written back as read

  bool operator==(const AppSettings& other) const = default;
};

// Some settings, for updateSettings: the given ones replace the current ones; `extra` members are
// laid over the unknown members.
struct AppSettingsPatch {
  std::optional<std::int64_t> tokensPerDot{};
  std::optional<std::int64_t> dotSize{};
  std::optional<std::string> globalSystemPrompt{};
  std::optional<double> temperature{};
  std::optional<std::int64_t> maxTokens{};
  std::optional<std::string> theme{};
  std::optional<std::int64_t> contextRounds{};
  Json extra = Json::object();
};

// Settings from a stored `settings` object. A member that is missing or of the wrong type reads
// as its default (a settings object written elsewhere may lack some); unknown members go to
// `extra`; a non-object gives the defaults.
AppSettings appSettingsFromJson(const Json& object);

// The settings as a JSON object: the seven members in their fixed order, then the unknown ones.
Json appSettingsToJson(const AppSettings& settings);

// The members of `fields` that are settings of the right type, as a patch (unknown members go
// to `extra`, members of a wrong type are ignored).
AppSettingsPatch appSettingsPatchFromJson(const Json& fields);

// `settings` with the patch laid over it.
AppSettings applyAppSettingsPatch(AppSettings settings, const AppSettingsPatch& patch);

}  // namespace kivotra::app
