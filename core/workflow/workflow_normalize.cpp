#include "core/workflow/workflow_normalize.h"

#include <string_view>
#include <utility>

#include "core/base/json_util.h"
#include "core/base/uuid.h"
#include "core/workflow/node_factory.h"

namespace kivotra::workflow {
namespace {

// Missing or null: what counts as "not set" in a stored config.
bool isAbsent(const Json& config, std::string_view key) {
  const Json* member = base::findMember(config, key);
  return member == nullptr || member->is_null();
}

void fillIfAbsent(Json& config, const char* key, Json value) {
  if (isAbsent(config, key)) config[key] = std::move(value);
}

// The model nodes' prompts and output settings, so that the executor and the panel find them.
// Existing keys keep their place and value, even an empty text.
void normalizeModelConfig(Json& config) {
  if (!config.is_object()) config = Json::object();
  fillIfAbsent(config, "systemPrompt", "");
  if (isAbsent(config, "userPrompt"))
    config["userPrompt"] = isAbsent(config, "prompt") ? Json("{{input}}") : config["prompt"];
  fillIfAbsent(config, "outputFormat", "text");
  fillIfAbsent(config, "outputVariable", "output");
}

}  // namespace

std::vector<WorkflowGraph> normalizeWorkflows(const Json& value) {
  if (!value.is_array() || value.empty()) return {createDefaultWorkflow()};
  std::vector<WorkflowGraph> graphs;
  graphs.reserve(value.size());
  for (const Json& element : value) {
    WorkflowGraph graph = graphFromJson(element);
    if (graph.id.empty()) graph.id = base::newUuid();
    if (graph.name.empty()) graph.name = kDefaultWorkflowName;
    for (WorkflowNode& node : graph.nodes)
      if (node.type == "llm" || node.type == "react-agent") normalizeModelConfig(node.config);
    graphs.push_back(std::move(graph));
  }
  return graphs;
}

}  // namespace kivotra::workflow
