#pragma once
// Reading the argument text of a model's tool call. Models send JSON objects, but a broken or
// odd text must still reach the tool in a form it can report back, so this never fails.
#include <string_view>

#include "core/base/json.h"

namespace kivotra::tool {

// The call's arguments as a JSON object: blank text gives {}; a JSON object gives itself; any
// other JSON value (list, number, text, boolean, null) gives {"value": that value}; text that
// is not JSON gives {"raw": the text}. Free-threaded.
Json parseToolArguments(std::string_view text);

}  // namespace kivotra::tool
