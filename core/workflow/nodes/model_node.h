#pragma once
// What the llm and react-agent kinds share: their defaults' common part, their validation, and
// one run of either (bindings, model, prompts, the call, the JSON output of llm nodes).
#include "core/workflow/node_kind.h"

namespace kivotra::workflow {

// Appends the problems of a model node: unfinished bindings, no or a deleted model, an empty
// user prompt, and (llm only) JSON output without fields.
void validateModelNode(const WorkflowNode& node, const ValidationContext& context,
                       Problems& problems);

// Runs an llm or react-agent node.
NodeExecution runModelNode(NodeCall& call);

// A fresh input binding {id, "input", "input"}: the default of both kinds.
Json defaultInputBinding();

}  // namespace kivotra::workflow
