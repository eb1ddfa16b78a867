// The "break" kind: placed, configured as raw JSON, saved, imported and exported; the executor
// does not run it.
#include "core/workflow/node_kind.h"

namespace kivotra::workflow {

NodeKind breakKind() {
  return {.entry = {"break", "退出循环", "终止当前循环", "逻辑", "#ea580c", false}};
}

}  // namespace kivotra::workflow
