// The "sub-workflow" kind: placed, configured as raw JSON, saved, imported and exported; the
// executor does not run it.
#include "core/workflow/node_kind.h"

namespace kivotra::workflow {

NodeKind subWorkflowKind() {
  return {.entry = {"sub-workflow", "子工作流", "调用其他工作流", "集成", "#4f46e5", false}};
}

}  // namespace kivotra::workflow
