// The memory node: gives the `memory` variable (the agent's memory variables, unless the run's
// input brought its own). Its `action` is shown and stored only.
#include "core/workflow/node_kind.h"

namespace kivotra::workflow {
namespace {

Json defaults() {
  return {{"action", "summary"}};
}

NodeExecution execute(NodeCall& call) {
  const Json* memory = call.variables.find("memory");
  co_return NodeResult{memory ? *memory : Json(), std::nullopt};
}

}  // namespace

NodeKind memoryKind() {
  return {.entry = {"memory", "记忆", "读取或写入记忆", "集成", "#059669", true},
          .defaultConfig = defaults,
          .execute = execute};
}

}  // namespace kivotra::workflow
