#pragma once
// ModelConfig: one model endpoint the user registered. Every model call of every mode is made on
// one of these records, looked up by `id` in the ConfigStore's `configs`.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/base/json.h"

namespace kivotra::model {

class ApiKeyRead;

inline constexpr const char* kProviderOpenAi = "openai";
inline constexpr const char* kProviderAnthropic = "anthropic";
inline constexpr const char* kProviderCustom = "custom";
inline constexpr const char* kDefaultIcon = "\xF0\x9F\xA4\x96";  // 🤖
inline constexpr const char* kDefaultColor = "#7c6ff7";
inline constexpr double kDefaultTemperature = 0.7;
inline constexpr std::int64_t kDefaultMaxTokens = 2048;

// The record; members default to those of a new record (only `id` is left empty: the ConfigStore
// assigns it when the record is added).
struct ModelConfig {
  std::string id;
  std::string name;
  std::string icon = kDefaultIcon;
  std::string provider = kProviderOpenAi;  // "openai", "anthropic" or "custom"
  std::string baseUrl;                     // used exactly as stored, trailing "/" included
  // The key when it is known: read from the record, typed, or read from the keyring.
  std::string apiKey;
  // Whether the keyring has confirmed keeping the key: the record then keeps an empty `apiKey`
  // and the marker. Set by the store only (secret_store.h); never read from the interface.
  bool apiKeyInKeyring = false;
  // While the keyring's key is being read (or its read failed): the read every request of this
  // configuration waits for (api_key_read.h). Null when `apiKey` is all there is to it.
  std::shared_ptr<ApiKeyRead> keyRead;
  std::string model;
  std::string color = kDefaultColor;
  bool enabled = true;  // whether the chat sends to it; other modes ignore it
  double temperature = kDefaultTemperature;
  std::int64_t maxTokens = kDefaultMaxTokens;
  std::string systemPrompt;  // the chat's per-model system prompt
  std::string extraBody;     // JSON text laid over request bodies, or empty
  bool useProxy = false;     // stored and edited only; no request reads it
  // Whether the chat asks an OpenAI-compatible endpoint for token counts in the stream
  // (`stream_options.include_usage`). On for new records; a stored record without the member
  // reads as off, because endpoints written for older clients may refuse the option.
  bool streamUsage = true;
  Json extra = Json::object();  // members this version does not know, written back as read

  bool operator==(const ModelConfig& other) const = default;
};

// Some fields of a ModelConfig, for updateConfig: the given ones replace the record's, `extra`
// members are laid over the record's unknown members. `id` is not among them: it is the
// record's identity, which tasks and workflows refer to.
struct ModelConfigPatch {
  std::optional<std::string> name{};
  std::optional<std::string> icon{};
  std::optional<std::string> provider{};
  std::optional<std::string> baseUrl{};
  std::optional<std::string> apiKey{};
  std::optional<std::string> model{};
  std::optional<std::string> color{};
  std::optional<bool> enabled{};
  std::optional<double> temperature{};
  std::optional<std::int64_t> maxTokens{};
  std::optional<std::string> systemPrompt{};
  std::optional<std::string> extraBody{};
  std::optional<bool> useProxy{};
  std::optional<bool> streamUsage{};
  Json extra = Json::object();
};

// Whether requests for `config` take the Anthropic Messages format: exactly when `provider` is
// "anthropic"; every other value, "custom" included, takes the OpenAI-compatible one.
bool usesAnthropicFormat(const ModelConfig& config);

// Whether `name`, `baseUrl` and `model` each hold a non-space character (the editor's test
// before saving).
bool isCompleteForSaving(const ModelConfig& config);

// A record read from storage, a file or the interface: a member that is missing or of the wrong
// type takes its new-record default (`id` becomes empty; `streamUsage` is off, see there),
// unknown members go to `extra`.
// A non-object gives a default record. Numbers are kept as given, not clamped.
ModelConfig modelConfigFromJson(const Json& object);

// The record as a JSON object: the known members in their fixed order (`apiKey` included, the
// keyring marker not: secret_store.h writes it), then the unknown members.
Json modelConfigToJson(const ModelConfig& config);

// The members of `fields` that are ModelConfig fields of the right type, as a patch; `id` and
// members of a wrong type are ignored, unknown members go to the patch's `extra`.
ModelConfigPatch modelConfigPatchFromJson(const Json& fields);

// `config` with the patch's fields laid over it.
ModelConfig applyModelConfigPatch(ModelConfig config, const ModelConfigPatch& patch);

}  // namespace kivotra::model
