/*
 * Builds a Set op with a one-element path; a missing id becomes JSON null.
 */
#include "core/app/item_list.h"

namespace kivotra::app {

PatchOp setIdOp(const char* name, const std::optional<std::string>& id) {
  return {PatchOp::Kind::Set, Json::array({name}), id ? Json(*id) : Json(nullptr)};
}

}  // namespace kivotra::app
