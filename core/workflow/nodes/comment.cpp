// The comment node: a note on the canvas. It has no ports there, so it runs only when an
// imported or hand-written edge reaches it, and then passes the run through unchanged.
#include "core/workflow/nodes/pass_input.h"

namespace kivotra::workflow {

NodeKind commentKind() {
  // Last in the catalog but in the first category: the palette shows it after "输出".
  return {.entry = {"comment", "注释", "画布说明，不参与执行", "基础", "#94a3b8", true},
          .needsInputEdge = false,
          .needsOutputEdge = false,
          .execute = passInput};
}

}  // namespace kivotra::workflow
