/*
 * Converts a model's API key between its configuration and its stored JSON object, where a marker
 * member stands in for a key kept elsewhere.
 */
#include "core/app/secret_store.h"

#include "core/base/json_util.h"

namespace kivotra::app {

namespace {
constexpr const char* kMarker = "apiKeyInKeyring";
}

StoredApiKey readApiKey(std::string_view /*configId*/, const Json& stored) {
  StoredApiKey key;
  key.apiKey = base::stringOr(stored, "apiKey", "");
  const Json* marker = base::findMember(stored, kMarker);
  // The type is tested before get<bool>(), so a marker holding the text "true" counts as unset.
  key.inKeyring =
      key.apiKey.empty() && marker != nullptr && marker->is_boolean() && marker->get<bool>();
  return key;
}

void writeApiKey(const model::ModelConfig& config, Json& stored) {
  if (!stored.is_object()) return;
  // Assigning keeps the member where the record's layout put it.
  if (config.apiKeyInKeyring) {
    stored["apiKey"] = "";
    stored[kMarker] = true;
  } else {
    stored["apiKey"] = config.apiKey;
    // Left beside an empty key, an old true marker would make readApiKey() report a keyring key.
    stored.erase(kMarker);
  }
}

}  // namespace kivotra::app
