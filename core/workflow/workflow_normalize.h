#pragma once
// Normalisation of the workflows an agent document carries (its `workflows` member), which
// may come from an older version, an imported agent document or a hand-edited file.
#include <vector>

#include "core/base/json.h"
#include "core/workflow/workflow_graph.h"

namespace kivotra::workflow {

// The graphs of `value`: one createDefaultWorkflow() when `value` is no list or an empty one;
// otherwise one graph per element, with a fresh UUID for an empty or missing `id`, "默认工作流"
// for an empty or missing `name`, and the `nodes` and `edges` that form lists (else none). The
// configs of "llm" and "react-agent" nodes get `systemPrompt` (""), `userPrompt` (the legacy
// `prompt`, else "{{input}}"), `outputFormat` ("text") and `outputVariable` ("output") where
// these are missing or null; every other node is left as it is. Members the graph was stored
// with but this version does not know are kept. Any thread.
std::vector<WorkflowGraph> normalizeWorkflows(const Json& value);

}  // namespace kivotra::workflow
