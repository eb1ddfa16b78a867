#pragma once
// What the output and end kinds share: both give the value of their template.
#include "core/workflow/node_kind.h"

namespace kivotra::workflow {

// {"value": "{{result}}"}.
Json outputValueDefaults();

// The node's `value` template resolved ("{{result}}" when it has none); no variable is set.
NodeExecution runOutputValue(NodeCall& call);

}  // namespace kivotra::workflow
