// The "knowledge-retrieval" kind: placed, configured as raw JSON, saved, imported and exported; the
// executor does not run it.
#include "core/workflow/node_kind.h"

namespace kivotra::workflow {

NodeKind knowledgeRetrievalKind() {
  return {.entry = {"knowledge-retrieval", "知识检索", "检索关联知识库", "智能", "#c026d3", false}};
}

}  // namespace kivotra::workflow
