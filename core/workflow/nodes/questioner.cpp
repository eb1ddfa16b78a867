// The "questioner" kind: placed, configured as raw JSON, saved, imported and exported; the executor
// does not run it.
#include "core/workflow/node_kind.h"

namespace kivotra::workflow {

NodeKind questionerKind() {
  return {.entry = {"questioner", "提问器", "暂停并向用户提问", "智能", "#d946ef", false}};
}

}  // namespace kivotra::workflow
