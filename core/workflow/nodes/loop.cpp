// The "loop" kind: placed, configured as raw JSON, saved, imported and exported; the executor
// does not run it.
#include "core/workflow/node_kind.h"

namespace kivotra::workflow {

NodeKind loopKind() {
  return {.entry = {"loop", "循环", "循环处理数组或条件", "逻辑", "#f97316", false}};
}

}  // namespace kivotra::workflow
