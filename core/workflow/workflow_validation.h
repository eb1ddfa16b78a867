#pragma once
// The problems of the workflow on the canvas, as the sentences the editor shows: a trial run
// cannot start while there are any. Node debugging does not ask.
#include <span>
#include <string>
#include <vector>

#include "core/model/model_config.h"
#include "core/workflow/workflow_graph.h"

namespace kivotra::workflow {

// The problems of `nodes` (in canvas order) with `edges`, given the model configurations
// `models`: the start-node count, the missing end or output node, then for each node its edges
// and what its kind asks of its config. Empty when the workflow passes. Free-threaded.
std::vector<std::string> validateWorkflow(std::span<const WorkflowNode> nodes,
                                          std::span<const WorkflowEdge> edges,
                                          std::span<const model::ModelConfig> models);

}  // namespace kivotra::workflow
