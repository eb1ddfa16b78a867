#pragma once
// How an agent's tools are offered to OpenAI-format models: one function-tool declaration
// {"type": "function", "function": {"name", "description", "parameters"}} per tool.
#include <string_view>
#include <vector>

#include "core/base/json.h"
#include "core/tool/agent_tool.h"

namespace kivotra::tool {

// The JSON list of declarations, in list order: every tool whose `name` is not blank, under
// its trimmed name, with its description (empty when missing) and toolParameters(schema).
// Tools with a blank name are left out. Free-threaded.
Json toToolSchemas(const std::vector<AgentTool>& tools);

// The parameters declared for a tool's `schema` text: blank or unparsable text gives
// {"type": "object", "properties": {}}; a whole function-tool object ("type" "function" with an
// object "function") gives its function's "parameters" (the same empty schema when it has none
// or it is null); any other JSON value is used as it is. Free-threaded.
Json toolParameters(std::string_view schema);

// {"type": "object", "properties": {}}: the schema of a tool that takes no parameters.
// Free-threaded.
Json emptyToolParameters();

}  // namespace kivotra::tool
