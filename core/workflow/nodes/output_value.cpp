/*
 * Resolves a node's `value` template against the run's variables, giving a null output rather than
 * a failure when nothing comes of it.
 */
#include "core/workflow/nodes/output_value.h"

#include "core/workflow/nodes/node_config.h"

namespace kivotra::workflow {

Json outputValueDefaults() {
  return {{"value", "{{result}}"}};
}

NodeExecution runOutputValue(NodeCall& call) {
  const Json* value = configValue(call.node, "value");
  std::optional<Json> resolved =
      resolveTemplate(value ? *value : Json("{{result}}"), call.variables);
  co_return NodeResult{resolved ? std::move(*resolved) : Json(), std::nullopt};
}

}  // namespace kivotra::workflow
