/*
 * Turns one store change into the JSON object a view receives, with only the members its kind
 * uses.
 */
#include "core/app/store_patch.h"

namespace kivotra::app {

Json patchOpJson(const PatchOp& op) {
  // Indexed by the enum's value, so it must keep Kind's order.
  static const char* const names[] = {"set", "remove", "insert", "append", "push"};
  Json out = {{"op", names[static_cast<int>(op.kind)]}, {"path", op.path}};
  if (op.kind == PatchOp::Kind::Insert) out["index"] = op.index;
  if (op.kind != PatchOp::Kind::Remove) out["value"] = op.value;
  return out;
}

}  // namespace kivotra::app
