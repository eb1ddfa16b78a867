// The "intent" kind: placed, configured as raw JSON, saved, imported and exported; the executor
// does not run it.
#include "core/workflow/node_kind.h"

namespace kivotra::workflow {

NodeKind intentKind() {
  return {.entry = {"intent", "意图识别", "识别输入意图并分流", "智能", "#a855f7", false}};
}

}  // namespace kivotra::workflow
