// The output node: shows a value on the way; the run goes on along its edges.
#include "core/workflow/nodes/output_value.h"

namespace kivotra::workflow {

NodeKind outputKind() {
  return {.entry = {"output", "输出", "输出节点结果", "基础", "#06b6d4", true},
          .defaultConfig = outputValueDefaults,
          .needsOutputEdge = false,
          .execute = runOutputValue};
}

}  // namespace kivotra::workflow
