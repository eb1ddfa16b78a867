/*
 * Turns an agent's stored tools into the declaration list that callModelWithTools puts in its
 * request. Each schema text goes through toolParameters, which falls back to the empty object
 * schema when the text is blank or does not parse, so a mistyped schema costs a tool its
 * parameters but not its place in the list.
 */
#include "core/tool/tool_schema.h"

#include "core/base/json_util.h"
#include "core/base/text.h"

namespace kivotra::tool {

Json emptyToolParameters() {
  Json schema = Json::object();
  schema["type"] = "object";
  schema["properties"] = Json::object();
  return schema;
}

Json toolParameters(std::string_view schema) {
  if (!base::hasNonSpace(schema)) return emptyToolParameters();
  std::optional<Json> parsed = base::parseJson(schema);
  if (!parsed) return emptyToolParameters();
  // People paste whole declarations from provider documentation as often as bare schemas.
  const Json* type = base::findMember(*parsed, "type");
  const Json* function = base::findMember(*parsed, "function");
  // Both marks are needed: a bare schema such as {"type": "object"} fails this test and is
  // returned whole below.
  if (type != nullptr && *type == "function" && function != nullptr && function->is_object()) {
    const Json* parameters = base::findMember(*function, "parameters");
    if (parameters == nullptr || parameters->is_null()) return emptyToolParameters();
    return *parameters;
  }
  return std::move(*parsed);
}

Json toToolSchemas(const std::vector<AgentTool>& tools) {
  Json declarations = Json::array();
  for (const AgentTool& tool : tools) {
    // name is a view into stored, so stored has to live until the name is copied into the
    // declaration.
    std::string stored = tool.name();
    std::string_view name = base::trimWhitespace(stored);
    if (name.empty()) continue;
    Json function = Json::object();
    function["name"] = std::string(name);
    function["description"] = tool.description();
    function["parameters"] = toolParameters(tool.schema());
    Json declaration = Json::object();
    declaration["type"] = "function";
    declaration["function"] = std::move(function);
    declarations.push_back(std::move(declaration));
  }
  return declarations;
}

}  // namespace kivotra::tool
