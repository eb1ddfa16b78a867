#pragma once
// The one place where model API keys are read from and written to storage. Today a key stays in
// its configuration's object inside the "kivotra-config" record; moving keys to the desktop's
// secret service changes these two functions and nothing else.
#include <string>
#include <string_view>

#include "core/base/json.h"

namespace kivotra::app {

// The API key of the stored model configuration `stored` (its object in the record), whose id
// is `configId`; empty text when none is stored. Main thread (the store loads on it).
std::string readApiKey(std::string_view configId, const Json& stored);

// Keeps `apiKey` of the configuration `configId`, given its object as it is about to be stored:
// the object's "apiKey" member is set, or dropped when the key lives elsewhere. Runs on the
// storage writer thread (records are serialised there), so it must be free-threaded.
void writeApiKey(std::string_view configId, std::string_view apiKey, Json& stored);

}  // namespace kivotra::app
