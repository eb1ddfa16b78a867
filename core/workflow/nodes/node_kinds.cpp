// The node kinds in catalog order (the palette's order within a category). A new kind is one
// file in this folder, defining `{name}Kind()`, and one line here.
#include <vector>

#include "core/workflow/node_kind.h"

#define KIVOTRA_NODE_KINDS(KIND) \
  KIND(start)                    \
  KIND(end)                      \
  KIND(input)                    \
  KIND(output)                   \
  KIND(llm)                      \
  KIND(reactAgent)               \
  KIND(intent)                   \
  KIND(questioner)               \
  KIND(knowledgeRetrieval)       \
  KIND(condition)                \
  KIND(loop)                     \
  KIND(continue)                 \
  KIND(break)                    \
  KIND(variable)                 \
  KIND(variableMerge)            \
  KIND(textEditor)               \
  KIND(code)                     \
  KIND(plugin)                   \
  KIND(httpRequest)              \
  KIND(subWorkflow)              \
  KIND(memory)                   \
  KIND(comment)

namespace kivotra::workflow {

#define KIVOTRA_DECLARE_KIND(name) NodeKind name##Kind();
KIVOTRA_NODE_KINDS(KIVOTRA_DECLARE_KIND)
#undef KIVOTRA_DECLARE_KIND

std::span<const NodeKind> nodeKinds() {
#define KIVOTRA_LIST_KIND(name) name##Kind(),
  static const std::vector<NodeKind> kinds = {KIVOTRA_NODE_KINDS(KIVOTRA_LIST_KIND)};
#undef KIVOTRA_LIST_KIND
  return kinds;
}

const NodeKind* findNodeKind(std::string_view type) {
  for (const NodeKind& kind : nodeKinds())
    if (kind.entry.type == type) return &kind;
  return nullptr;
}

}  // namespace kivotra::workflow
