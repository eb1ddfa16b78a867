#pragma once
// What the input and comment kinds share: they pass the run on unchanged.
#include "core/workflow/node_kind.h"

namespace kivotra::workflow {

// Changes nothing; the output is the current `input` variable (null when there is none).
NodeExecution passInput(NodeCall& call);

}  // namespace kivotra::workflow
