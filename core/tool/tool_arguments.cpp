/*
 * Wraps whatever a model sent as arguments into a JSON object.
 */
#include "core/tool/tool_arguments.h"

#include <string>

#include "core/base/json_util.h"
#include "core/base/text.h"

namespace kivotra::tool {

Json parseToolArguments(std::string_view text) {
  // Blank text is no JSON, so without this early return it would come back under "raw".
  if (!base::hasNonSpace(text)) return Json::object();
  std::optional<Json> parsed = base::parseJson(text);
  Json arguments = Json::object();
  if (!parsed) {
    arguments["raw"] = std::string(text);
  } else if (parsed->is_object()) {
    return std::move(*parsed);
  } else {
    arguments["value"] = std::move(*parsed);
  }
  return arguments;
}

}  // namespace kivotra::tool
