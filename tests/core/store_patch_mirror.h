#pragma once
// A view's mirror of a store, as the tests play it: the JSON of the saved fields, changed only
// by applying the StorePatches the store tells. A mirror that ends equal to the store's own
// fields shows that the patches describe the changes exactly.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "core/app/store_patch.h"
#include "core/base/json.h"

namespace kivotra::testdoubles {

// Why an op could not be applied: the mirror no longer matches the store (a page's mirror would
// take a fresh snapshot).
struct PatchMismatch : std::runtime_error {
  using std::runtime_error::runtime_error;
};

inline bool isIndex(const Json& step) {
  return step.is_number_unsigned() || (step.is_number_integer() && step.get<std::int64_t>() >= 0);
}

inline Json& childOf(Json& container, const Json& step) {
  if (step.is_string() && container.is_object()) {
    auto found = container.find(step.get<std::string>());
    if (found != container.end()) return *found;
  } else if (isIndex(step) && container.is_array() && step.get<std::size_t>() < container.size()) {
    return container[step.get<std::size_t>()];
  }
  throw PatchMismatch("no " + step.dump() + " in the mirrored state");
}

inline Json& resolve(Json& root, const Json& path, std::size_t depth) {
  Json* at = &root;
  for (std::size_t i = 0; i < depth; ++i)
    at = &childOf(*at, path[i]);
  return *at;
}

// Applies one op as the page's mirror does (ui/src/bridge/patch.ts); an op that does not fit
// the state throws PatchMismatch, which fails a test that did not expect it.
inline void applyPatchOp(Json& root, const app::PatchOp& op) {
  using Kind = app::PatchOp::Kind;
  const Json& path = op.path;
  if (path.empty()) {
    if (op.kind != Kind::Set) throw PatchMismatch("only set may address the whole value");
    root = op.value;
    return;
  }
  const Json& last = path.back();
  switch (op.kind) {
    case Kind::Set:
    case Kind::Remove: {
      Json& parent = resolve(root, path, path.size() - 1);
      if (parent.is_object() && last.is_string()) {
        if (op.kind == Kind::Set)
          parent[last.get<std::string>()] = op.value;
        else
          parent.erase(last.get<std::string>());
        return;
      }
      if (!parent.is_array() || !isIndex(last) || last.get<std::size_t>() >= parent.size())
        throw PatchMismatch("beyond the end of a list");
      if (op.kind == Kind::Set)
        parent[last.get<std::size_t>()] = op.value;
      else
        parent.erase(parent.begin() + static_cast<std::ptrdiff_t>(last.get<std::size_t>()));
      return;
    }
    case Kind::Insert: {
      Json& list = resolve(root, path, path.size());
      if (!list.is_array() || op.index > list.size())
        throw PatchMismatch("insert needs a list and an index within it");
      list.insert(list.begin() + static_cast<std::ptrdiff_t>(op.index), op.value);
      return;
    }
    case Kind::Append: {
      Json& text = resolve(root, path, path.size());
      if (!text.is_string() || !op.value.is_string()) throw PatchMismatch("append needs a text");
      text = text.get<std::string>() + op.value.get<std::string>();
      return;
    }
    case Kind::Push: {
      Json& list = resolve(root, path, path.size());
      if (!list.is_array() || !op.value.is_array()) throw PatchMismatch("push needs a list");
      for (const Json& element : op.value)
        list.push_back(element);
      return;
    }
  }
}

inline void applyPatch(Json& root, const app::StorePatch& patch) {
  for (const app::PatchOp& op : patch)
    applyPatchOp(root, op);
}

// The ops of a patch as the view protocol carries them, for comparing with expected JSON.
inline Json patchJson(const app::StorePatch& patch) {
  Json ops = Json::array();
  for (const app::PatchOp& op : patch)
    ops.push_back(app::patchOpJson(op));
  return ops;
}

}  // namespace kivotra::testdoubles
