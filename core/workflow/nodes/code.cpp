// The "code" kind: placed, configured as raw JSON, saved, imported and exported; the executor
// does not run it.
#include "core/workflow/node_kind.h"

namespace kivotra::workflow {

NodeKind codeKind() {
  return {.entry = {"code", "代码", "执行 JavaScript 代码", "数据", "#64748b", false}};
}

}  // namespace kivotra::workflow
