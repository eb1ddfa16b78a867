#pragma once
// The one place where model API keys are read from and written to the "kivotra-config" record.
// A key is kept either in its configuration's object ("apiKey"), or — once the desktop's keyring
// has confirmed keeping it (api_key_keeper.h) — in the keyring, the object then holding an empty
// "apiKey" and "apiKeyInKeyring": true. Never both for long, never neither: the object loses the
// key only in the write that sets the marker.
#include <string>
#include <string_view>

#include "core/base/json.h"
#include "core/model/model_config.h"

namespace kivotra::app {

// What the stored object says of its key.
struct StoredApiKey {
  std::string apiKey;      // the key kept in the record ("" when the keyring keeps it)
  bool inKeyring = false;  // the marker
};

// The key of the stored configuration `stored` (its object in the record), whose id is
// `configId`. A marker beside a key that is still in the record (a program that knew no keyring
// wrote it since) means the record's key is the newer one: the marker is then ignored. Main
// thread (the store loads on it).
StoredApiKey readApiKey(std::string_view configId, const Json& stored);

// Writes the key of `config` into its object as it is about to be stored: its key, or an empty
// key and the marker when the keyring keeps it. Runs on the storage writer thread (records are
// serialised there): free-threaded.
void writeApiKey(const model::ModelConfig& config, Json& stored);

}  // namespace kivotra::app
