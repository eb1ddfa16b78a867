#pragma once
// A change to a store's state described by what it touched, so a view's mirror can follow it
// at a cost proportional to the change: a streamed piece appends to one text, it never resends
// a session. Paths are lists of member names and array indexes from the root of the state.
#include <string>
#include <vector>

#include "core/base/json.h"

namespace kivotra::app {

struct PatchOp {
  enum class Kind {
    Set,     // put `value` at `path` (a member or an existing array index)
    Remove,  // remove the member or array element at `path`
    Insert,  // insert `value` into the array at `path` before index `index`
    Append,  // append the text `value` to the string at `path`
    Push,    // append the elements of the array `value` to the array at `path`
  };
  Kind kind;
  Json path;  // e.g. ["sessions", 3, "rounds", 0, "responses", 1, "content"]
  Json value;
  std::size_t index = 0;  // Insert only
};

// The ops of one store operation, in the order they apply.
using StorePatch = std::vector<PatchOp>;

// The op as the view protocol carries it: {"op": "append", "path": [...], "value": ...}.
Json patchOpJson(const PatchOp& op);

}  // namespace kivotra::app
