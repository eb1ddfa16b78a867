/*
 * Hands on a copy of `input` and leaves the run's variables untouched.
 */
#include "core/workflow/nodes/pass_input.h"

namespace kivotra::workflow {

NodeExecution passInput(NodeCall& call) {
  const Json* input = call.variables.find("input");
  co_return NodeResult{input ? *input : Json(), std::nullopt};
}

}  // namespace kivotra::workflow
