// The input node: marks where structured data enters; the run passes through it unchanged.
#include "core/workflow/nodes/pass_input.h"

namespace kivotra::workflow {

NodeKind inputKind() {
  return {.entry = {"input", "输入", "接收结构化数据", "基础", "#14b8a6", true},
          .execute = passInput};
}

}  // namespace kivotra::workflow
