// The end node: the workflow's final output.
#include "core/workflow/nodes/output_value.h"

namespace kivotra::workflow {

NodeKind endKind() {
  return {.entry = {"end", "结束", "定义最终输出", "基础", "#ef4444", true},
          .defaultConfig = outputValueDefaults,
          .needsOutputEdge = false,
          .execute = runOutputValue};
}

}  // namespace kivotra::workflow
