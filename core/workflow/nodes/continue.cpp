// The "continue" kind: placed, configured as raw JSON, saved, imported and exported; the executor
// does not run it.
#include "core/workflow/node_kind.h"

namespace kivotra::workflow {

NodeKind continueKind() {
  return {.entry = {"continue", "继续循环", "进入下一次循环", "逻辑", "#fb923c", false}};
}

}  // namespace kivotra::workflow
