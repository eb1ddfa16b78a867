#include "core/app/secret_store.h"

#include "core/base/json_util.h"

namespace kivotra::app {

std::string readApiKey(std::string_view /*configId*/, const Json& stored) {
  return base::stringOr(stored, "apiKey", "");
}

void writeApiKey(std::string_view /*configId*/, std::string_view apiKey, Json& stored) {
  if (!stored.is_object()) return;
  // Assigning keeps the member where the record's layout put it.
  stored["apiKey"] = std::string(apiKey);
}

}  // namespace kivotra::app
